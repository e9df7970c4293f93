// What a kubelet makes of the Indexed Job in deploy/kubernetes/indexed, for
// scripts/indexed-check to run its pods under podman:
//
//   node kubelet.mjs volume DIR SECRET.yaml CRONJOB.yaml   the shard's Secret as a secret
//                                                          volume: DIR/..data a link to a
//                                                          dated folder, each key a link
//                                                          into it, files of the volume's
//                                                          defaultMode, group fsGroup
//   node kubelet.mjs run INDEX DIR SEEN CRONJOB.yaml       the `podman run` options of the
//                                                          pod of INDEX, one a line, the
//                                                          image last; SEEN is DIR as
//                                                          podman sees it
//   node kubelet.mjs outcome STATUS CRONJOB.yaml           what the Job makes of a pod
//                                                          that exited STATUS: Succeeded,
//                                                          or its podFailurePolicy's action
//
// Only what the template uses is honoured; anything else in a pod spec that
// would change the run is refused, so that the check cannot pass on a
// template it does not run as written.
import { chownSync, chmodSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { parseAllDocuments } from "yaml";

const documents = (path) => parseAllDocuments(readFileSync(path, "utf8")).map((d) => d.toJS()).filter(Boolean);
const jobOf = (path) => documents(path).find((o) => o.kind === "CronJob").spec.jobTemplate.spec;

function fail(message) {
    console.error(`kubelet.mjs: ${message}`);
    process.exit(1);
}

function volume(dir, secretPath, cronJobPath) {
    const secret = documents(secretPath).find((o) => o.kind === "Secret");
    const pod = jobOf(cronJobPath).template.spec;
    const source = pod.volumes.find((v) => v.secret?.secretName === secret.metadata.name);
    if (source === undefined) fail(`no volume of Secret ${secret.metadata.name}`);
    const dated = "..2027_01_01_00_00_00.000000001";
    mkdirSync(join(dir, dated), { recursive: true });
    for (const [key, value] of Object.entries(secret.data ?? {})) {
        const file = join(dir, dated, key);
        writeFileSync(file, Buffer.from(value, "base64"));
        chownSync(file, 0, pod.securityContext?.fsGroup ?? 0);
        chmodSync(file, source.secret.defaultMode ?? 0o644);
        symlinkSync(join("..data", key), join(dir, key));
    }
    symlinkSync(dated, join(dir, "..data"));
}

// $(NAME) in a subPathExpr, from the container's own variables.
const expand = (text, variables) => text.replace(/\$\(([A-Za-z_][A-Za-z0-9_]*)\)/g, (_, name) => {
    if (!(name in variables)) fail(`subPathExpr names ${name}, which the pod does not have`);
    return variables[name];
});

function run(index, dir, seen, cronJobPath) {
    const pod = jobOf(cronJobPath).template.spec;
    if (pod.containers.length !== 1 || pod.initContainers) fail("one container, no init containers");
    const [container] = pod.containers;
    const context = { ...pod.securityContext, ...container.securityContext };
    const options = [];
    if (context.runAsNonRoot !== true || !(context.runAsUser > 0)) fail("a pod that may run as root");
    options.push(`--user=${context.runAsUser}:${context.runAsGroup ?? context.runAsUser}`);
    if (pod.securityContext?.fsGroup !== undefined) options.push(`--group-add=${pod.securityContext.fsGroup}`);
    if (context.readOnlyRootFilesystem) options.push("--read-only");
    if (context.allowPrivilegeEscalation === false) options.push("--security-opt=no-new-privileges");
    if (JSON.stringify(context.capabilities?.drop) === '["ALL"]') options.push("--cap-drop=all");
    if (context.capabilities?.add) fail("added capabilities");
    if (container.command || container.args) fail("a command of its own");
    // The Job controller's variable for an Indexed Job's pods.
    const variables = { JOB_COMPLETION_INDEX: String(index) };
    for (const variable of container.env ?? []) {
        if (variable.valueFrom) fail(`${variable.name} from a reference`);
        variables[variable.name] = variable.value;
    }
    for (const [name, value] of Object.entries(variables)) options.push(`--env=${name}=${value}`);
    for (const mount of container.volumeMounts ?? []) {
        const source = pod.volumes.find((v) => v.name === mount.name);
        if (source?.emptyDir) {
            options.push(`--tmpfs=${mount.mountPath}:rw,mode=1777${source.emptyDir.sizeLimit ? `,size=${source.emptyDir.sizeLimit.replace(/i$/, "")}` : ""}`);
        } else if (source?.secret) {
            // The kubelet follows the key's link inside the volume and mounts
            // the file it ends at; a key the Secret lacks is made a folder.
            const path = mount.subPathExpr !== undefined ? expand(mount.subPathExpr, variables) : mount.subPath;
            if (path === undefined) fail(`volume ${mount.name} mounted whole`);
            try {
                readFileSync(join(dir, path));
            } catch (error) {
                if (error.code === "ENOENT") mkdirSync(join(dir, path));
            }
            options.push(`--volume=${join(seen, path)}:${mount.mountPath}${mount.readOnly ? ":ro" : ""}`);
        } else {
            fail(`volume ${mount.name} of a kind this check does not make`);
        }
    }
    options.push(container.image);
    console.log(options.join("\n"));
}

function outcome(status, cronJobPath) {
    const job = jobOf(cronJobPath);
    const name = job.template.spec.containers[0].name;
    for (const rule of job.podFailurePolicy?.rules ?? []) {
        const codes = rule.onExitCodes;
        if (status === 0 || codes === undefined || (codes.containerName ?? name) !== name) continue;
        if (codes.values.includes(status) === (codes.operator === "In")) return console.log(rule.action);
    }
    console.log(status === 0 ? "Succeeded" : "Count");
}

const [command, ...args] = process.argv.slice(2);
if (command === "volume" && args.length === 3) volume(...args);
else if (command === "run" && args.length === 4) run(Number(args[0]), args[1], args[2], args[3]);
else if (command === "outcome" && args.length === 2) outcome(Number(args[0]), args[1]);
else fail("usage: kubelet.mjs volume DIR SECRET.yaml CRONJOB.yaml | run INDEX DIR SEEN CRONJOB.yaml | outcome STATUS CRONJOB.yaml");
