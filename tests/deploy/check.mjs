// Checks the recipes in deploy/ with the validators of their own ecosystems:
// GitHub's workflow parser, the published schemas of Kubernetes and Knative
// objects (kubernetes-models), systemd-analyze verify and GitHub's cron
// syntax for the crontab line. On top, what the schemas cannot see: the
// settings every recipe must keep (Forbid, no retries, non-root, ...), and
// that a recipe names only what this project has (make targets, files,
// settings). `broken` runs each check on a copy of its recipe with one key
// misspelt and requires the check to reject it.
//
//   node check.mjs GROUP [--sign PATH]    GROUP: workflow kubernetes knative
//                                         systemd crontab envfiles names stamp
//                                         quickstart indexed broken
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { convertWorkflowTemplate, NoOperationTraceWriter, parseWorkflow } from "@actions/workflow-parser";
import { isValidCron } from "@actions/workflow-parser/model/converter/cron";
import { PingSource } from "@kubernetes-models/knative/sources.knative.dev/v1/PingSource";
import { Service as KnativeService } from "@kubernetes-models/knative/serving.knative.dev/v1/Service";
import { CronJob } from "kubernetes-models/batch/v1/CronJob";
import { ConfigMap } from "kubernetes-models/v1/ConfigMap";
import { Secret } from "kubernetes-models/v1/Secret";
import { parseAllDocuments } from "yaml";

const kRoot = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// ---------------------------------------------------------------- recipes

// Every file under deploy/, by its path from the project's root. Checks read
// recipes from such a map, so that `broken` can hand them a damaged copy.
function loadRecipes() {
    const recipes = new Map();
    const walk = (dir) => {
        for (const entry of readdirSync(join(kRoot, dir), { withFileTypes: true })) {
            const path = join(dir, entry.name);
            if (entry.isDirectory()) walk(path);
            else recipes.set(path, readFileSync(join(kRoot, path), "utf8"));
        }
    };
    walk("deploy");
    return recipes;
}

const projectFile = (path) => readFileSync(join(kRoot, path), "utf8");

function projectFileExists(path) {
    try {
        return statSync(join(kRoot, path)).isFile();
    } catch {
        return false;
    }
}

function yamlDocuments(text, path) {
    const documents = [];
    for (const document of parseAllDocuments(text)) {
        if (document.errors.length > 0) {
            throw new Error(`${path}: no valid YAML: ${document.errors[0].message}`);
        }
        const value = document.toJS();
        if (value !== null) documents.push(value);
    }
    return documents;
}

// `a.b[0].c` of an object, or undefined.
function at(object, path) {
    return path.split(/\.|\[(\d+)\]/).filter(Boolean).reduce((value, key) => value?.[key], object);
}

// ---------------------------------------------------------------- the image

// What the pod specs rely on: the image's user and working directory.
function imageFacts() {
    const containerfile = projectFile("Containerfile");
    const user = /^USER\s+(\d+)(?::(\d+))?/m.exec(containerfile);
    const workdir = /^WORKDIR\s+(\S+)/m.exec(containerfile);
    const entrypoint = /^ENTRYPOINT\s+(.+)$/m.exec(containerfile);
    return {
        uid: Number(user[1]),
        gid: Number(user[2] ?? user[1]),
        workdir: workdir[1],
        entrypoint: JSON.parse(entrypoint[1]),
    };
}

// ---------------------------------------------------------------- project names

// The settings `sign` reads: the names in the first column of the README's
// settings table.
function documentedSettings() {
    const readme = projectFile("README.md");
    const section = readme.split(/^#{2,3} Settings$/m)[1]?.split(/^#{2,3} /m)[0] ?? "";
    const names = new Set();
    for (const row of section.split("\n").filter((line) => line.startsWith("| `"))) {
        const firstColumn = row.split("|")[1];
        for (const match of firstColumn.matchAll(/`([A-Za-z_][A-Za-z0-9_]*)`/g)) names.add(match[1]);
    }
    return names;
}

// Variables a recipe sets that are not sign's settings, and why.
const kForeignVariables = new Map([
    ["GNUTLS_NO_IMPLICIT_INIT", "GnuTLS's own switch, set by sign@.service"],
    ["TZ", "the C library's time zone, which the log lines follow"],
]);

function makeTargets() {
    const phony = /^\.PHONY:((?:.*\\\n)*.*)$/m.exec(projectFile("Makefile"));
    return new Set(phony[1].replace(/\\\n/g, " ").split(/\s+/).filter(Boolean));
}

// Paths below the project's root that a recipe uses after a make target made
// them, with the lines of the project that make them there.
const kProducts = new Map([
    ["build/package", [["scripts/package", "stage=$build/package"]]],
    ["build/package/sign", [["scripts/package", "stage=$build/package"], ["scripts/package", '"$stage/sign"']]],
    ["~/.cache/sign", [["scripts/static-curl", ".cache/sign"]]],
]);

// Where a recipe expects sign installed: the README's install lines put it
// there.
const kInstalledSign = "/usr/local/bin/sign";

// The variable names each recipe gives sign, by recipe.
function variablesSet(recipes) {
    const sets = [];
    const add = (path, name) => sets.push({ path, name });
    for (const [path, text] of recipes) {
        if (path.endsWith(".env.example")) {
            for (const match of text.matchAll(/^#?([A-Za-z_][A-Za-z0-9_]*)=/gm)) add(path, match[1]);
        } else if (/\.(service|timer)$/.test(path)) {
            for (const match of text.matchAll(/^Environment=([A-Za-z_][A-Za-z0-9_]*)=/gm)) add(path, match[1]);
        } else if (path.endsWith("crontab.example")) {
            for (const line of cronLines(text)) {
                for (const match of line.command.matchAll(/(?:^|\s)([A-Za-z_][A-Za-z0-9_]*)=/g)) add(path, match[1]);
            }
        } else if (path.endsWith(".yaml")) {
            for (const object of yamlDocuments(text, path)) {
                for (const key of Object.keys(object.data ?? {})) add(path, key);
                for (const key of Object.keys(object.stringData ?? {})) add(path, key);
                for (const container of podSpec(object)?.containers ?? []) {
                    for (const variable of container.env ?? []) add(path, variable.name);
                }
            }
        } else if (path.endsWith(".yml")) {
            const workflow = yamlDocuments(text, path)[0] ?? {};
            for (const step of signSteps(workflow)) for (const name of Object.keys(step.env ?? {})) add(path, name);
        }
    }
    return sets;
}

// The shell's own words in a script, as opposed to programs it runs.
const kShellWords = new Set(["set", "cd", "pwd", "exec", "export", "exit", "read", "command", "test", "[", "true", "false", "echo", "printf",
    "if", "then", "else", "elif", "fi", "for", "in", "do", "done", "while", "case", "esac", "!", "{", "}"]);

// What the package's entry script needs from the platform, its interpreter
// and each program it runs: the package's README must say so, since a root
// that holds only the package fails with "No such file or directory".
function bootstrapNeeds(recipes) {
    const [script, readme] = ["deploy/function/bootstrap", "deploy/function/README.txt"];
    const text = recipes.get(script);
    const needs = [/^#!\s*(\S+)/.exec(text)?.[1], ...new Set(commandsOf(text).map(({ command }) => command))]
        .filter((need) => need !== undefined && !kShellWords.has(need));
    const named = (need) => new RegExp(`(^|[\\s,(])${need.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}([\\s,.)]|$)`, "m").test(recipes.get(readme));
    return needs.filter((need) => !named(need)).map((need) => `${readme}: needs to say that ${script} needs ${need} from the platform`);
}

function checkNames(recipes) {
    const problems = [...bootstrapNeeds(recipes)];
    const settings = documentedSettings();
    for (const { path, name } of variablesSet(recipes)) {
        if (settings.has(name) || kForeignVariables.has(name)) continue;
        problems.push(`${path}: sets ${name}, which is no setting of sign (README, Settings)`);
    }
    const targets = makeTargets();
    for (const [path, text] of recipes) {
        for (const match of text.matchAll(/\bmake\s+([a-z][\w-]*)/g)) {
            if (!targets.has(match[1])) problems.push(`${path}: 'make ${match[1]}' is no target of the Makefile`);
        }
        for (const match of text.matchAll(/(?:^|[\s'"(=])((?:deploy|scripts|tests|tools)\/[\w@.\/-]*[\w@])/g)) {
            if (!projectFileExists(match[1]) && !recipes.has(match[1])) {
                problems.push(`${path}: names ${match[1]}, which the project does not have`);
            }
        }
        for (const match of text.matchAll(/(?:\.\.\/)?((?:build[\w-]*|~\/\.cache)\/[\w\/.-]*\w)/g)) {
            const made = kProducts.get(match[1]);
            if (made === undefined) {
                problems.push(`${path}: uses ${match[1]}, which no make target is known to make`);
                continue;
            }
            for (const [file, line] of made) {
                if (!projectFile(file).includes(line)) problems.push(`${path}: uses ${match[1]}, but ${file} no longer has ${line}`);
            }
        }
        for (const match of text.matchAll(/\blocalhost\/([\w.-]+:[\w.-]+)/g)) {
            if (!projectFile("Makefile").includes(`-t ${match[1]}`)) {
                problems.push(`${path}: runs the image ${match[0]}, which make container does not build`);
            }
        }
        if (text.includes(kInstalledSign) && !projectFile("README.md").includes(`build/sign ${kInstalledSign}`)) {
            problems.push(`${path}: runs ${kInstalledSign}, which the README no longer installs`);
        }
    }
    return { problems };
}

// ---------------------------------------------------------------- GitHub Actions

const kWorkflow = "deploy/github-actions/sign.yml";

// The steps that start sign.
const signSteps = (workflow) =>
    Object.values(workflow.jobs ?? {}).flatMap((job) => (job.steps ?? []).filter((step) => /\/sign\b/.test(step.run ?? "")));

async function checkWorkflow(recipes) {
    const text = recipes.get(kWorkflow);
    const parsed = parseWorkflow({ name: kWorkflow, content: text }, new NoOperationTraceWriter());
    const problems = parsed.context.errors.getErrors().map((error) => `${kWorkflow}: ${error.message}`);
    if (parsed.value !== undefined && problems.length === 0) {
        const template = await convertWorkflowTemplate(parsed.context, parsed.value);
        for (const error of template.errors ?? []) problems.push(`${kWorkflow}: ${error.Message ?? error.message}`);
    }
    if (problems.length > 0) return { problems };

    const workflow = yamlDocuments(text, kWorkflow)[0];
    const jobs = Object.values(workflow.jobs);
    const steps = jobs.flatMap((job) => job.steps ?? []);
    const schedules = workflow.on?.schedule ?? [];
    const uses = (step, action) => (step.uses ?? "").startsWith(`${action}@`);
    const packageCaches = (action) => steps.filter((step) => uses(step, action) && step.with?.path === "build/package");
    // A key made by an earlier step's output: the text of the line that writes it.
    const keyText = (key) => {
        const output = /steps\.([\w-]+)\.outputs\.([\w-]+)/.exec(key ?? "");
        const maker = output && steps.find((step) => step.id === output[1]);
        return output ? (maker?.run ?? "").split("\n").find((line) => line.includes(`${output[2]}=`)) ?? "" : key ?? "";
    };
    const buildJob = jobs.find((job) => (job.steps ?? []).some((step) => /make package/.test(step.run ?? "")));
    const afterBuild = buildJob ? buildJob.steps.slice(buildJob.steps.findIndex((step) => /make package/.test(step.run ?? "")) + 1) : [];
    const accountJobs = jobs.filter((job) => (job.steps ?? []).some((step) => /\/sign\b/.test(step.run ?? "")));
    const accountSecret = /^\$\{\{ secrets\[format\('SIGN_\{0\}_\w+', matrix\.account\)\] \}\}$/;
    const rules = [
        ["a daily schedule at a minute GitHub is not busy with (not a multiple of 5)",
            schedules.length > 0 && schedules.every((entry) => Number(entry.cron.split(/\s+/)[0]) % 5 !== 0)],
        ["a manual trigger (workflow_dispatch)", workflow.on && "workflow_dispatch" in workflow.on],
        ["every job in a debian:12 container", jobs.every((job) => (job.container?.image ?? job.container) === "debian:12")],
        ["every job on a self-hosted runner (GitHub's terms for GitHub-hosted ones)",
            jobs.every((job) => [job["runs-on"]].flat().includes("self-hosted"))],
        ["the package restored and saved explicitly (actions/cache/restore, actions/cache/save), keyed on github.sha",
            packageCaches("actions/cache/restore").length > 0 && packageCaches("actions/cache/save").length > 0 &&
            [...packageCaches("actions/cache/restore"), ...packageCaches("actions/cache/save")].every((step) =>
                /github\.sha/.test(keyText(step.with.key)) || /needs\.\w+\.outputs/.test(step.with.key))],
        ["no actions/cache, which saves only when the whole job succeeds", !steps.some((step) => uses(step, "actions/cache"))],
        ["the caches saved right after the build", afterBuild.length > 0 && afterBuild.every((step) => uses(step, "actions/cache/save"))],
        ["the static OpenSSL's and libcurl's cache keyed on Debian's versions of what goes into the package",
            steps.filter((step) => uses(step, "actions/cache/save") && step.with?.path === "~/.cache/sign").every((step) =>
                /apt-cache policy \$\(sed 's\/#\.\*\/\/' scripts\/package-inputs\.list\)/.test(
                    steps.map((s) => s.run ?? "").join("\n")) &&
                keyText(step.with.key).includes("$debian"))],
        ["the build skipped when the cache holds the package",
            steps.some((step) => /make package/.test(step.run ?? "") && /cache-hit != 'true'/.test(step.if ?? ""))],
        ["one job per account: a matrix of accounts, fail-fast off, one concurrency group per account",
            accountJobs.length > 0 && accountJobs.every((job) => Array.isArray(job.strategy?.matrix?.account) &&
                job.strategy["fail-fast"] === false && /matrix\.account/.test(job.concurrency?.group ?? ""))],
        ["each account's credentials from its own secrets (secrets[format('SIGN_{0}_…', matrix.account)])",
            signSteps(workflow).length > 0 && signSteps(workflow).every((step) =>
                ["userid", "token", "msdktoken", "gameroleid"].every((name) => accountSecret.test(step.env?.[name] ?? "")))],
        ["sign started with SIGN_FAILURE_EXIT=1",
            signSteps(workflow).length > 0 && signSteps(workflow).every((step) => step.env?.SIGN_FAILURE_EXIT === "1")],
        ["secrets only in env: (never in a script's text)", steps.every((step) => !/secrets[.[]/.test(step.run ?? ""))],
        ["every step of an account's job after the secrets check skipped when they are missing",
            accountJobs.every((job) => job.steps[0].id === "secrets" &&
                job.steps.slice(1).every((step) => /steps\.secrets\.outputs\.configured == 'true'/.test(step.if ?? "")))],
        ["log.json kept as a short-lived artifact",
            steps.some((step) => uses(step, "actions/upload-artifact") && step.with?.path?.endsWith("log.json") &&
                step.with?.["retention-days"] > 0 && step.with["retention-days"] <= 7)],
        // A self-hosted runner keeps its work folder across jobs: a shared or
        // kept folder hands one account's log.json on as another's.
        ["each account's run in a folder of its own (naming matrix.account), emptied first, its log.json the artifact",
            accountJobs.length > 0 && accountJobs.every((job) => {
                const folder = runFolder(job);
                return folder !== undefined && job.steps.some((step) => uses(step, "actions/upload-artifact") &&
                    step.with?.path === `${folder}/log.json`);
            })],
    ];
    problems.push(...rules.filter(([, holds]) => !holds).map(([rule]) => `${kWorkflow}: needs ${rule}`));
    for (const [name, job] of Object.entries(workflow.jobs)) {
        problems.push(...uninstalledCommands(job.steps ?? [], (step) => `${kWorkflow}: job ${name}, step '${step.name ?? step.uses}'`));
    }
    return { problems };
}

// The folder an account's job runs sign in, when its step empties it first
// (rm -rf "DIR" before mkdir -p "DIR", then cd "DIR" to run sign) and DIR
// names the account; else undefined.
function runFolder(job) {
    for (const step of (job.steps ?? []).filter((s) => /\/sign\b/.test(s.run ?? ""))) {
        const script = step.run.replace(/\\\n/g, " ");
        const folder = /rm -rf "([^"]+)"/.exec(script)?.[1];
        if (folder === undefined || !folder.includes("${{ matrix.account }}")) continue;
        const [removed, made, entered] = [`rm -rf "${folder}"`, `mkdir -p "${folder}"`, `cd "${folder}" && `].map((text) => script.indexOf(text));
        if (removed < made && made < entered && /^\S*\/sign\b/.test(script.slice(entered + `cd "${folder}" && `.length))) return folder;
    }
    return undefined;
}

// What a bare debian:12 container has: the commands of its essential
// packages that the steps use (bash, coreutils, apt, mawk, grep, sed, tar,
// gzip), and the shell's own words. Anything else a step runs, or an action
// needs in the container, an earlier step of the same job must install with
// apt-get (a package named as its command). `make workflow-check` runs the
// steps for real.
const kDebianImageCommands = new Set([
    "apt-get", "apt-cache", "dpkg", "dpkg-query", "awk", "sed", "grep", "cut", "sha256sum", "tr", "sort", "head", "tail",
    "cat", "cp", "mv", "rm", "mkdir", "ls", "env", "printenv", "echo", "printf", "test", "[", "true", "false", "nproc",
    "tar", "gzip", "id", "date", "uname", "install", "cd", "export", "set", "exit", "exec", "read", "command",
    "if", "then", "else", "elif", "fi", "for", "in", "do", "done", "while", "case", "esac", "!", "{", "}",
]);
const kActionNeeds = new Map([["actions/cache", ["zstd"]]]);

// The commands of a script: the first word of every simple command, with
// single-quoted texts left out and variable assignments before it skipped.
function commandsOf(script) {
    const text = script.replace(/'[^']*'/g, "''").replace(/\\\n/g, " ").replace(/#[^\n"]*$/gm, "");
    return text.split(/\n|&&|\|\||;|\||\$\(|`|\(/).flatMap((part) => {
        const words = part.trim().split(/\s+/).filter((word) => !/^[A-Za-z_][A-Za-z0-9_]*=/.test(word));
        const first = words[0]?.replace(/^["{]+/, "");
        // Programs are named in lower case; what is not a name is a word of
        // the one before (a text or expansion across a split).
        return first && /^[a-z\[!{}][a-z0-9.+_-]*$/.test(first) ? [{ command: first, words }] : [];
    });
}

function uninstalledCommands(steps, labelOf) {
    const problems = [];
    const installed = new Set();
    for (const step of steps) {
        const label = labelOf(step);
        if (step.uses) {
            const action = step.uses.replace(/@.*$/, "").replace(/^(actions\/cache)\/.*$/, "$1");
            for (const command of kActionNeeds.get(action) ?? []) {
                if (!installed.has(command)) problems.push(`${label}: ${step.uses} needs ${command} in the container, which no earlier step installs`);
            }
            continue;
        }
        for (const { command, words } of commandsOf(step.run ?? "")) {
            if (command === "apt-get" && words.includes("install")) {
                for (const word of words.slice(words.indexOf("install") + 1)) if (!word.startsWith("-")) installed.add(word);
            } else if (!kDebianImageCommands.has(command) && !installed.has(command)) {
                problems.push(`${label}: runs ${command}, which debian:12 lacks and no earlier step installs`);
            }
        }
    }
    return problems;
}

// ---------------------------------------------------------------- README's quick start

// Its command blocks run in order on a fresh Debian 12, which has no make
// and no git: what a line runs, an earlier line must install (the first
// version began with `make demo`: 'make: not found').
function checkQuickStart() {
    const readme = projectFile("README.md");
    const section = readme.split(/^## Quick start$/m)[1]?.split(/^## /m)[0] ?? "";
    const blocks = [...section.matchAll(/^```sh\n([\s\S]*?)^```$/gm)].map((match, index) => ({ name: `block ${index + 1}`, run: match[1] }));
    if (blocks.length === 0) return ["README.md: no sh block in the Quick start"];
    const problems = uninstalledCommands(blocks, (step) => `README.md: Quick start, ${step.name}`);
    if (!/^apt-get update && apt-get install /.test(blocks[0].run)) {
        problems.push("README.md: Quick start needs to begin with one line that installs what it needs (apt-get update && apt-get install ...)");
    }
    return problems;
}

// ---------------------------------------------------------------- Kubernetes and Knative

const kModels = new Map([
    ["v1/ConfigMap", ConfigMap],
    ["v1/Secret", Secret],
    ["batch/v1/CronJob", CronJob],
    ["serving.knative.dev/v1/Service", KnativeService],
    ["sources.knative.dev/v1/PingSource", PingSource],
]);

function podSpec(object) {
    if (object.kind === "CronJob") return object.spec?.jobTemplate?.spec?.template?.spec;
    if (object.kind === "Service" && object.apiVersion?.startsWith("serving.knative.dev/")) return object.spec?.template?.spec;
    return undefined;
}

// The model of an object: by its apiVersion and kind, or, with a kind
// missing, by an apiVersion that only one model has (so its schema reports
// what is missing).
function modelOf(object) {
    const model = kModels.get(`${object.apiVersion}/${object.kind}`);
    if (model !== undefined) return model;
    const sameVersion = [...kModels].filter(([key]) => key.startsWith(`${object.apiVersion}/`) &&
        !key.slice(object.apiVersion.length + 1).includes("/"));
    return sameVersion.length === 1 ? sameVersion[0][1] : undefined;
}

function schemaProblems(path, object) {
    const model = modelOf(object);
    if (model === undefined) return [`${path}: ${object.apiVersion} ${object.kind} is no kind these recipes use`];
    try {
        // A model fills in its own apiVersion and kind; the object's
        // own (or their absence) is what is checked.
        const instance = new model(object);
        if (!("kind" in object)) delete instance.kind;
        if (!("apiVersion" in object)) delete instance.apiVersion;
        instance.validate();
        return [];
    } catch (error) {
        const details = error.errors?.map((e) => `${e.instancePath || "/"} ${e.message}`).join("; ");
        return [`${path}: ${object.kind ?? "(no kind)"} ${object.metadata?.name}: ${details ?? error.message}`];
    }
}

const kMaxMemory = 64 * 1024 * 1024;

// A run's longest: 24 calls of at most 60 s each, 12 one-second pauses, and
// the notice's 10 s.
const kWorstRunSeconds = 24 * 60 + 12 + 10;

// The value of a variable a container sets, or undefined.
const envValue = (container, name) => (container.env ?? []).find((variable) => variable.name === name)?.value;

// A POSIX TZ rule (name, offset, optional summer time): the image has no zone
// files, so a zone name like Asia/Shanghai would give UTC.
const kPosixTz = /^[A-Za-z]{3,}[-+]?\d{1,2}(:\d{2})?([A-Za-z]{3,}([-+]?\d{1,2})?(,M\d+\.\d\.\d(\/\d+)?){2})?$/;

function quantityBytes(quantity) {
    const match = /^(\d+)(Ki|Mi|Gi)?$/.exec(String(quantity ?? ""));
    if (!match) return NaN;
    return Number(match[1]) * { undefined: 1, Ki: 1024, Mi: 1024 ** 2, Gi: 1024 ** 3 }[match[2]];
}

// What every pod running sign keeps, whichever controller starts it.
function podRules(spec) {
    const image = imageFacts();
    const containers = spec?.containers ?? [];
    const each = (predicate) => containers.length > 0 && containers.every(predicate);
    const context = (container, key) => container.securityContext?.[key] ?? spec.securityContext?.[key];
    return [
        ["non-root, as the image's user", each((c) => context(c, "runAsNonRoot") === true &&
            context(c, "runAsUser") === image.uid && context(c, "runAsGroup") === image.gid)],
        ["a read-only root", each((c) => c.securityContext?.readOnlyRootFilesystem === true)],
        ["no privilege escalation", each((c) => c.securityContext?.allowPrivilegeEscalation === false)],
        ["no capabilities", each((c) => JSON.stringify(c.securityContext?.capabilities?.drop) === '["ALL"]')],
        ["the RuntimeDefault seccomp profile", each((c) => context(c, "seccompProfile")?.type === "RuntimeDefault")],
        ["small memory requests and limits", each((c) => quantityBytes(c.resources?.requests?.memory) <= kMaxMemory &&
            quantityBytes(c.resources?.limits?.memory) <= kMaxMemory && c.resources?.requests?.cpu !== undefined)],
        ["the image's entrypoint (it has no shell)", each((c) => c.command === undefined && c.args === undefined)],
        [`a writable volume at the image's working directory ${image.workdir}`, each((c) =>
            (c.volumeMounts ?? []).some((mount) => mount.mountPath === image.workdir &&
                (spec.volumes ?? []).some((volume) => volume.name === mount.name && !mount.readOnly)))],
        ["no service account token", spec?.automountServiceAccountToken === false],
        ["no variables derived from Service names", spec?.enableServiceLinks === false],
        ["TZ as a POSIX rule, so log times are local", each((c) => kPosixTz.test(envValue(c, "TZ") ?? ""))],
    ];
}

function cronJobRules(job) {
    const jobSpec = job.spec?.jobTemplate?.spec;
    return [
        ["a valid daily schedule", isValidCron(job.spec?.schedule ?? "")],
        ["a time zone for the schedule", typeof job.spec?.timeZone === "string"],
        ["concurrencyPolicy: Forbid", job.spec?.concurrencyPolicy === "Forbid"],
        ["no retries (backoffLimit: 0, restartPolicy: Never)",
            jobSpec?.backoffLimit === 0 && jobSpec?.template?.spec?.restartPolicy === "Never"],
        [`a deadline (activeDeadlineSeconds) above SIGN_START_DELAY and a run's worst case of ${kWorstRunSeconds} s`,
            (podSpec(job)?.containers ?? []).every((c) => jobSpec?.activeDeadlineSeconds >=
                Number(envValue(c, "SIGN_START_DELAY") ?? 0) + kWorstRunSeconds)],
        ["a start delay (SIGN_START_DELAY), as Kubernetes has none of its own",
            (podSpec(job)?.containers ?? []).every((c) => Number(envValue(c, "SIGN_START_DELAY")) > 0)],
        ["fsGroup of the image's group, so that a swapped-in PersistentVolumeClaim is writable",
            podSpec(job)?.securityContext?.fsGroup === imageFacts().gid],
        ["SIGN_FAILURE_EXIT=1, so a failed run fails the Job", (podSpec(job)?.containers ?? []).every((c) =>
            (c.env ?? []).some((variable) => variable.name === "SIGN_FAILURE_EXIT" && variable.value === "1"))],
        ...podRules(podSpec(job)),
    ];
}

function knativeServiceRules(service) {
    const template = service.spec?.template;
    const containers = template?.spec?.containers ?? [];
    const port = containers[0]?.ports?.[0]?.containerPort;
    return [
        ["cluster-local visibility", service.metadata?.labels?.["networking.knative.dev/visibility"] === "cluster-local"],
        ["containerConcurrency: 1", template?.spec?.containerConcurrency === 1],
        ["scale to zero, and never past one pod", template?.metadata?.annotations?.["autoscaling.knative.dev/min-scale"] === "0" &&
            template?.metadata?.annotations?.["autoscaling.knative.dev/max-scale"] === "1"],
        ["HTTP trigger mode on the container's port", containers.length === 1 && (containers[0].env ?? []).some((variable) =>
            variable.name === "SIGN_HTTP_LISTEN" && variable.value === `:${port}`)],
        ["a readiness probe on /healthz", containers.every((c) => c.readinessProbe?.httpGet?.path === "/healthz")],
        // The answer comes when the run has ended; a 504 before that makes a
        // PingSource send the event again.
        [`timeoutSeconds and responseStartTimeoutSeconds above a run's worst case of ${kWorstRunSeconds} s`,
            template?.spec?.timeoutSeconds >= kWorstRunSeconds && template?.spec?.responseStartTimeoutSeconds >= kWorstRunSeconds &&
            template.spec.responseStartTimeoutSeconds <= template.spec.timeoutSeconds],
        ...podRules(template?.spec),
    ];
}

function pingSourceRules(source, objects) {
    const ref = source.spec?.sink?.ref;
    return [
        ["a valid daily schedule", isValidCron(source.spec?.schedule ?? "")],
        ["a time zone for the schedule", typeof source.spec?.timezone === "string"],
        ["a sink that is a Knative Service of these recipes", objects.some(({ object }) =>
            object.apiVersion === ref?.apiVersion && object.kind === ref?.kind && object.metadata?.name === ref?.name)],
    ];
}

const kRules = new Map([
    // A Job of many accounts says how many it runs.
    ["batch/v1/CronJob", (job) => job.spec?.jobTemplate?.spec?.completions !== undefined ? indexedJobRules(job) : cronJobRules(job)],
    ["serving.knative.dev/v1/Service", knativeServiceRules],
    ["sources.knative.dev/v1/PingSource", pingSourceRules],
]);

// The objects of some recipe files, each checked against its schema and its
// rules; every ConfigMap or Secret a pod reads must be among `objects` too.
function checkObjects(objects) {
    const problems = [];
    for (const { path, object } of objects) {
        problems.push(...schemaProblems(path, object));
        const rules = kRules.get(`${object.apiVersion}/${object.kind}`);
        for (const [rule, holds] of rules?.(object, objects) ?? []) {
            if (!holds) problems.push(`${path}: ${object.kind} ${object.metadata?.name} needs ${rule}`);
        }
        for (const container of podSpec(object)?.containers ?? []) {
            for (const source of container.envFrom ?? []) {
                const [kind, name] = source.configMapRef ? ["ConfigMap", source.configMapRef.name] : ["Secret", source.secretRef?.name];
                if (!objects.some(({ object: other }) => other.kind === kind && other.metadata?.name === name)) {
                    problems.push(`${path}: reads ${kind} ${name}, which no recipe defines`);
                }
            }
        }
    }
    return problems;
}

const objectsOf = (recipes, paths) =>
    paths.flatMap((path) => yamlDocuments(recipes.get(path), path).map((object) => ({ path, object })));

const kKubernetesFiles = ["deploy/kubernetes/endpoints.yaml", "deploy/kubernetes/secret.example.yaml", "deploy/kubernetes/cronjob.yaml"];
const kKnativeFiles = ["deploy/knative/service.yaml", "deploy/knative/pingsource.yaml"];

// The templates as they are, and as stamp makes them out for an account.
function checkManifests(recipes, files) {
    const problems = checkObjects(objectsOf(recipes, [...kKubernetesFiles, ...files]));
    const stamped = stamp("alice", [...kKubernetesFiles, ...files], recipes);
    if (stamped.status !== 0) return [...problems, `stamp alice: ${stamped.stderr.trim()}`];
    const objects = yamlDocuments(stamped.stdout, "stamped").map((object) => ({ path: "stamp alice", object }));
    problems.push(...checkObjects(objects));
    for (const { object } of objects) {
        if (JSON.stringify(object).includes("ACCOUNT")) problems.push(`stamp alice: ${object.kind} still names ACCOUNT`);
    }
    return problems;
}

// ---------------------------------------------------------------- stamp

const kStamp = "deploy/kubernetes/stamp";

// Runs stamp on the given recipe files as `recipes` holds them.
function stamp(account, files, recipes) {
    const dir = mkdtempSync(join(tmpdir(), "sign-stamp-"));
    try {
        const script = join(dir, "stamp");
        writeFileSync(script, recipes.get(kStamp));
        chmodSync(script, 0o755);
        const copies = files.map((file, index) => {
            const copy = join(dir, `${index}-${file.split("/").pop()}`);
            writeFileSync(copy, recipes.get(file));
            return copy;
        });
        return spawnSync(script, [account, ...copies], { encoding: "utf8" });
    } finally {
        rmSync(dir, { recursive: true, force: true });
    }
}

function checkStamp(recipes) {
    const problems = [];
    // Account names: whatever is no DNS label, or would make a Job's name too
    // long, is refused before anything is printed.
    const cases = [
        ["alice", true],
        ["bob-2", true],
        ["a".repeat(40), true],
        ["a".repeat(41), false],
        ["Alice", false],
        ["-alice", false],
        ["alice-", false],
        ["", false],
        ["a/b", false],
        ["a&b", false],
        ["a\\1", false],
        ["alice\nname: x", false],
    ];
    for (const [account, accepted] of cases) {
        const result = stamp(account, ["deploy/kubernetes/cronjob.yaml"], recipes);
        if ((result.status === 0) !== accepted) {
            problems.push(`stamp ${JSON.stringify(account)}: exit ${result.status}, expected ${accepted ? "0" : "a refusal"}`);
        }
        if (!accepted && result.stdout !== "") problems.push(`stamp ${JSON.stringify(account)}: printed a manifest`);
    }
    // The start lands in the two hours after the template's 08:00, the same
    // minute in every file of one call, and not always the same minute.
    const starts = new Set();
    for (let i = 0; i < 20; ++i) {
        const result = stamp("alice", ["deploy/kubernetes/cronjob.yaml", "deploy/knative/pingsource.yaml"], recipes);
        const schedules = [...result.stdout.matchAll(/schedule: "(\d+) (\d+) \* \* \*"/g)];
        if (schedules.length !== 2 || schedules[0][0] !== schedules[1][0]) {
            problems.push(`stamp: expected one schedule in each file, the same in both: ${schedules.map((s) => s[0])}`);
            break;
        }
        const [, minute, hour] = schedules[0].map(Number);
        if (!(minute < 60 && (hour === 8 || hour === 9))) problems.push(`stamp: start ${hour}:${minute} is not within 08:00-09:59`);
        starts.add(`${hour}:${minute}`);
    }
    if (starts.size < 2) problems.push(`stamp: 20 calls all started at ${[...starts]}`);
    return problems;
}

// ---------------------------------------------------------------- many accounts: one Indexed Job per shard

const kIndexedJob = "deploy/kubernetes/indexed/cronjob.yaml";
const kShard = "deploy/kubernetes/indexed/shard";
const kMostShardAccounts = 2000;
const kMostSecretBytes = 1024 * 1024;

// The exit statuses of a run stopped before its first call (SIGINT, SIGTERM).
const kStoppedBeforeAnyCall = [130, 143];

// The account file's mount: one key of the shard's Secret per pod, by the
// pod's index.
function accountMount(container, spec) {
    const mount = (container.volumeMounts ?? []).find((m) => m.mountPath === envValue(container, "SIGN_ENV_FILE"));
    const volume = (spec?.volumes ?? []).find((v) => v.name === mount?.name);
    return { mount, volume };
}

function pinnedImage(image) {
    const tag = /^[^@]+:([\w.-]+)$/.exec(image ?? "")?.[1];
    return /@sha256:[0-9a-f]{64}$/.test(image ?? "") || (tag !== undefined && tag !== "latest");
}

function indexedJobRules(job) {
    const jobSpec = job.spec?.jobTemplate?.spec;
    const spec = jobSpec?.template?.spec;
    const containers = spec?.containers ?? [];
    const each = (predicate) => containers.length > 0 && containers.every(predicate);
    const rules = jobSpec?.podFailurePolicy?.rules ?? [];
    const exitRule = (action, operator, values) => rules.findIndex((r) => r.action === action &&
        r.onExitCodes?.operator === operator && r.onExitCodes?.containerName === containers[0]?.name &&
        JSON.stringify([...(r.onExitCodes?.values ?? [])].sort((a, b) => a - b)) === JSON.stringify(values));
    const disruption = (r) => (r.onPodConditions ?? []).some((c) => c.type === "DisruptionTarget" && c.status === "True");
    const ignored = exitRule("Ignore", "In", kStoppedBeforeAnyCall);
    const othersFail = exitRule("FailIndex", "NotIn", [0]);
    const completions = jobSpec?.completions;
    return [
        ["a valid daily schedule", isValidCron(job.spec?.schedule ?? "")],
        ["a time zone for the schedule", typeof job.spec?.timeZone === "string"],
        ["concurrencyPolicy: Forbid", job.spec?.concurrencyPolicy === "Forbid"],
        ["completionMode: Indexed", jobSpec?.completionMode === "Indexed"],
        [`completions of 1 to ${kMostShardAccounts} accounts`, Number.isInteger(completions) && completions >= 1 &&
            completions <= kMostShardAccounts],
        ["parallelism of 1 to completions", jobSpec?.parallelism >= 1 && jobSpec?.parallelism <= completions],
        ["backoffLimitPerIndex: 0 (an account never runs twice a day)", jobSpec?.backoffLimitPerIndex === 0],
        ["backoffLimitPerIndex for a FailIndex rule", !rules.some((r) => r.action === "FailIndex") ||
            jobSpec?.backoffLimitPerIndex !== undefined],
        ["restartPolicy: Never for a podFailurePolicy", jobSpec?.podFailurePolicy === undefined || spec?.restartPolicy === "Never"],
        ["podReplacementPolicy: Failed for a podFailurePolicy (no pod replaced while it may still send)",
            jobSpec?.podFailurePolicy === undefined || jobSpec?.podReplacementPolicy === "Failed"],
        ["a podFailurePolicy", jobSpec?.podFailurePolicy !== undefined],
        ["exit 143 and 130 ignored (stopped before any call: nothing was sent), before any other exit rule", ignored >= 0 &&
            rules.slice(0, ignored).every((r) => r.onExitCodes === undefined)],
        ["a DisruptionTarget condition failing its index, never ignored",
            rules.some((r) => r.action === "FailIndex" && disruption(r)) && !rules.some((r) => r.action === "Ignore" && disruption(r))],
        ["any other non-zero exit failing its index", othersFail > ignored],
        ["maxFailedIndexes of 1 to completions", jobSpec?.maxFailedIndexes >= 1 && jobSpec?.maxFailedIndexes <= completions],
        [`activeDeadlineSeconds above a run's worst case of ${kWorstRunSeconds} s, ending before the next day's start`,
            jobSpec?.activeDeadlineSeconds >= kWorstRunSeconds &&
            jobSpec.activeDeadlineSeconds + (job.spec?.startingDeadlineSeconds ?? 0) < 24 * 3600],
        ["no SIGN_START_DELAY (parallelism spreads the runs; a delay holds a place)",
            each((c) => envValue(c, "SIGN_START_DELAY") === undefined)],
        ["SIGN_FAILURE_EXIT=1, so a failed run fails its index", each((c) => envValue(c, "SIGN_FAILURE_EXIT") === "1")],
        ["a pinned image tag with imagePullPolicy: IfNotPresent", each((c) => pinnedImage(c.image) && c.imagePullPolicy === "IfNotPresent")],
        ["terminationMessagePolicy: FallbackToLogsOnError", each((c) => c.terminationMessagePolicy === "FallbackToLogsOnError")],
        ["SIGN_ENV_FILE on one key of a Secret mounted read-only by subPathExpr: $(JOB_COMPLETION_INDEX).env",
            each((c) => {
                const { mount, volume } = accountMount(c, spec);
                return mount?.subPathExpr === "$(JOB_COMPLETION_INDEX).env" && mount.subPath === undefined &&
                    mount.readOnly === true && typeof volume?.secret?.secretName === "string";
            })],
        ["no Secret in the environment (the account comes from its file)",
            each((c) => (c.envFrom ?? []).every((source) => source.secretRef === undefined) &&
                (c.env ?? []).every((variable) => variable.valueFrom?.secretKeyRef === undefined))],
        ["fsGroup of the image's group, so the account file is readable", spec?.securityContext?.fsGroup === imageFacts().gid],
        ["an account file for the pod's group only (defaultMode 0440 or stricter)", each((c) => {
            const mode = accountMount(c, spec).volume?.secret?.defaultMode;
            return mode !== undefined && (mode & 0o037) === 0;
        })],
        ...podRules(spec),
    ];
}

// Runs the shard script with recipes as `recipes` holds them, on a folder
// holding `accounts` (file name to text).
function runShard(args, accounts, recipes) {
    const dir = mkdtempSync(join(tmpdir(), "sign-shard-"));
    try {
        const kubernetes = join(dir, "kubernetes");
        mkdirSync(join(kubernetes, "indexed"), { recursive: true });
        for (const [path, mode] of [[kStamp, 0o755], [kShard, 0o755], [kIndexedJob, 0o644]]) {
            const copy = join(kubernetes, path.slice("deploy/kubernetes/".length));
            writeFileSync(copy, recipes.get(path));
            chmodSync(copy, mode);
        }
        const folder = join(dir, "accounts");
        mkdirSync(folder);
        for (const [name, text] of accounts) writeFileSync(join(folder, name), text);
        return spawnSync(join(kubernetes, "indexed", "shard"), args.map((arg) => arg === "FOLDER" ? folder : arg),
            { encoding: "utf8", maxBuffer: 16 * 1024 * 1024 });
    } finally {
        rmSync(dir, { recursive: true, force: true });
    }
}

function shardSecretRules(secret, accounts) {
    const keys = Object.keys(secret.data ?? {});
    const bytes = Object.values(secret.data ?? {}).reduce((sum, value) => sum + Buffer.from(value, "base64").length, 0);
    return [
        ["immutable: true", secret.immutable === true],
        ["keys 0.env, 1.env, ... in the order of the account files' names",
            JSON.stringify(keys) === JSON.stringify(accounts.map((_, i) => `${i}.env`)) &&
            accounts.every(([, text], i) => Buffer.from(secret.data[`${i}.env`], "base64").toString("utf8") === text)],
        [`at most ${kMostSecretBytes} bytes of data`, bytes <= kMostSecretBytes],
        ["no annotations (a client-side apply's copy of the data)", secret.metadata?.annotations === undefined],
    ];
}

function checkIndexed(recipes) {
    const problems = checkObjects(objectsOf(recipes, ["deploy/kubernetes/endpoints.yaml", kIndexedJob]));
    // Made out for a shard of five, named out of order: the keys follow the
    // names, and the Job runs exactly that many.
    const accounts = [["b.env", "userid=b\n"], ["10.env", "# vacant\n"], ["a.env", "userid=a\ntoken=t\n"], ["9.env", "userid=9\n"],
        ["c.env", "userid=c\n"]].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    const secret = runShard(["secret", "s1", "FOLDER"], accounts, recipes);
    const cronjob = runShard(["cronjob", "s1", "FOLDER"], accounts, recipes);
    const index = runShard(["index", "FOLDER"], accounts, recipes);
    for (const [what, result] of [["secret", secret], ["cronjob", cronjob], ["index", index]]) {
        if (result.status !== 0) return [...problems, `shard ${what}: exit ${result.status}: ${result.stderr.trim()}`];
    }
    const made = [...yamlDocuments(secret.stdout, "shard secret"), ...yamlDocuments(cronjob.stdout, "shard cronjob"),
        ...yamlDocuments(recipes.get("deploy/kubernetes/endpoints.yaml"), "endpoints")].map((object) => ({ path: "shard s1", object }));
    problems.push(...checkObjects(made));
    const madeSecret = made.find(({ object }) => object.kind === "Secret")?.object;
    const madeJob = made.find(({ object }) => object.kind === "CronJob")?.object;
    for (const [rule, holds] of shardSecretRules(madeSecret ?? {}, accounts)) {
        if (!holds) problems.push(`shard s1: Secret needs ${rule}`);
    }
    const jobSpec = madeJob?.spec?.jobTemplate?.spec;
    const volume = accountMount(jobSpec?.template?.spec?.containers?.[0] ?? {}, jobSpec?.template?.spec).volume;
    if (jobSpec?.completions !== accounts.length) problems.push(`shard s1: completions ${jobSpec?.completions}, not the shard's ${accounts.length}`);
    if (volume?.secret?.secretName !== madeSecret?.metadata?.name) problems.push("shard s1: the CronJob mounts another Secret than the shard's");
    if (JSON.stringify(madeJob).includes("SHARD")) problems.push("shard s1: the CronJob still names SHARD");
    const expectedIndex = accounts.map(([name], i) => `${i} ${name}\n`).join("");
    if (index.stdout !== expectedIndex) problems.push(`shard index: ${JSON.stringify(index.stdout)}, expected ${JSON.stringify(expectedIndex)}`);
    if (secret.stdout.includes(accounts[1][1].trim())) problems.push("shard secret: shows an account's text");

    // What no shard may be: each refused, with nothing on standard output.
    const many = Array.from({ length: kMostShardAccounts + 1 }, (_, i) => [`${i}.env`, "userid=u\n"]);
    const large = [["a.env", "#" + "x".repeat(kMostSecretBytes / 2)], ["b.env", "#" + "x".repeat(kMostSecretBytes / 2)]];
    const refusals = [
        ["over 1 MiB", ["secret", "s1", "FOLDER"], large],
        ["over 1 MiB", ["cronjob", "s1", "FOLDER"], large],
        [`over ${kMostShardAccounts} accounts`, ["secret", "s1", "FOLDER"], many],
        ["no account file", ["secret", "s1", "FOLDER"], [["notes.txt", "userid=u\n"]]],
        ["a name that is no DNS label", ["secret", "S1", "FOLDER"], accounts],
        ["a missing folder", ["secret", "s1", "/nonexistent/accounts"], accounts],
    ];
    for (const [what, args, files] of refusals) {
        const result = runShard(args, files, recipes);
        if (result.status === 0 || result.stdout !== "") problems.push(`shard ${args[0]} of ${what}: exit ${result.status}, expected a refusal`);
    }
    return problems;
}

// ---------------------------------------------------------------- systemd

// systemd-analyze verify also requires each unit's program to exist: the
// units are verified in a scratch folder with the installed sign's path
// pointed at the build's sign, and podman's (not installed by setup) at a
// stub, which the check creates. Everything else is verified as written;
// any message, a warning about an unknown key included, fails the check.
function checkSystemd(recipes, sign) {
    const dir = mkdtempSync(join(tmpdir(), "sign-units-"));
    try {
        const stub = join(dir, "podman");
        writeFileSync(stub, "#!/bin/sh\nexit 0\n");
        chmodSync(stub, 0o755);
        const instances = [];
        for (const [path, text] of recipes) {
            const unit = /^deploy\/([^/]+@)\.(service|timer)$/.exec(path);
            if (!unit) continue;
            const copy = text.replaceAll(kInstalledSign, sign).replaceAll("/usr/bin/podman", stub);
            writeFileSync(join(dir, `${unit[1]}.${unit[2]}`), copy);
            instances.push(`${unit[1]}alice.${unit[2]}`);
        }
        const result = spawnSync("systemd-analyze", ["verify", "--man=no", ...instances], { cwd: dir, encoding: "utf8" });
        if (result.error) return [`systemd-analyze: ${result.error.message}`];
        const output = (result.stdout + result.stderr).trim();
        const verified = result.status === 0 && output === "" ? [] : [`systemd-analyze verify (exit ${result.status}): ${output}`];
        return [...verified, ...unitRules(recipes)];
    } finally {
        rmSync(dir, { recursive: true, force: true });
    }
}

// A unit's settings, continuation lines joined: key -> list of values.
function unitSettings(text) {
    const settings = new Map();
    for (const line of text.replace(/\\\n/g, " ").split("\n")) {
        const match = /^([A-Za-z]+)=(.*)$/.exec(line);
        if (match) settings.set(match[1], [...(settings.get(match[1]) ?? []), match[2]]);
    }
    return settings;
}

// The options of the `podman run` in a text, up to the image: flag -> values.
function podmanRunFlags(text) {
    const words = /podman run (.*?) localhost\/sign:latest/s.exec(text.replace(/\\\n/g, " "))?.[1].trim().split(/\s+/) ?? [];
    const flags = new Map();
    for (let i = 0; i < words.length; ++i) {
        const [flag, inline] = words[i].split(/=(.*)/s);
        const value = inline ?? (words[i + 1]?.startsWith("-") === false ? words[++i] : "");
        flags.set(flag, [...(flags.get(flag) ?? []), value].sort());
    }
    return flags;
}

const kNotifyUnit = "deploy/sign-notify@.service";
const kContainerUnit = "deploy/sign-container@.service";
const kFailingUnits = ["deploy/sign@.service", kContainerUnit];

// The units an instance of a template names in OnFailure=, with the
// specifiers that name it (%i, %n, %N, %p) filled in.
function onFailureOf(recipes, path, instance) {
    const prefix = path.replace(/^deploy\//, "").replace(/@\.service$/, "");
    const name = `${prefix}@${instance}.service`;
    const filled = (value) => value.replace(/%([inNp%])/g, (_, specifier) =>
        ({ i: instance, n: name, N: name.replace(/\.service$/, ""), p: prefix, "%": "%" })[specifier]);
    return (unitSettings(recipes.get(path)).get("OnFailure") ?? []).flatMap((value) => filled(value).split(/\s+/).filter(Boolean));
}

// What the units keep that verify cannot see, each found wrong on a booted
// systemd once.
function unitRules(recipes) {
    const notify = (unitSettings(recipes.get(kNotifyUnit)).get("ExecStart") ?? []).join(" ");
    const container = recipes.get(kContainerUnit);
    const flags = podmanRunFlags(container);
    const rules = [
        // --lines=N takes the end of the journal, an earlier run's lines too.
        [kNotifyUnit, "the failed run's lines by its invocation id (journalctl _SYSTEMD_INVOCATION_ID=\"$$MONITOR_INVOCATION_ID\")",
            notify.includes('journalctl _SYSTEMD_INVOCATION_ID="$$MONITOR_INVOCATION_ID"') && !/--lines|\s-n\s/.test(notify)],
        // A missing mail(1) is exit status 127 and nothing else.
        [kNotifyUnit, "a line saying so when mail(1) is missing", /command -v mail >\/dev\/null.*no mail\(1\).*>&2; exit 1/.test(notify)],
        [kContainerUnit, "--replace, so a container left by a killed run does not fail every later run", flags.has("--replace")],
        [kContainerUnit, "--log-driver passthrough, so each line reaches the journal once",
            JSON.stringify(flags.get("--log-driver")) === '["passthrough"]'],
        [kContainerUnit, "--env SIGN_FAILURE_EXIT=1", (flags.get("--env") ?? []).includes("SIGN_FAILURE_EXIT=1")],
        // Else the container gets a scope of its own, and its lines are not
        // the unit's: journalctl -u and the failure mail have none of them.
        [kContainerUnit, "--cgroups=split with Delegate=yes, so the container's lines are the unit's",
            JSON.stringify(flags.get("--cgroups")) === '["split"]' &&
            (unitSettings(container).get("Delegate") ?? []).includes("yes")],
    ];
    // systemd passes MONITOR_INVOCATION_ID only to a unit that exactly one
    // loaded unit names in OnFailure= (systemd.exec(5)), and an account may
    // have both units: each needs a notifier that no other unit names.
    const notifiers = kFailingUnits.map((path) => ({ path, targets: onFailureOf(recipes, path, "alice") }));
    for (const { path, targets } of notifiers) {
        rules.push([path, "OnFailure= naming the notifier (sign-notify@...)",
            targets.some((target) => target.startsWith("sign-notify@"))]);
        const shared = notifiers.filter((other) => other.path !== path && other.targets.some((target) => targets.includes(target)));
        rules.push([path, `a notifier of its own, which no other unit of the account names in OnFailure= (shared with ${shared.map((other) => other.path)})`,
            shared.length === 0]);
    }
    // OnCalendar= adds a schedule: a drop-in must empty the list first.
    const dropIn = /^# \/etc\/systemd\/system\/sign@alice\.timer\.d\/override\.conf\n([\s\S]*?)^```/m.exec(projectFile("docs/deploy.md"));
    const calendars = (dropIn?.[1] ?? "").split("\n").filter((line) => line.startsWith("OnCalendar="));
    rules.push(["docs/deploy.md", "a timer drop-in whose first OnCalendar= line is empty",
        calendars.length >= 2 && calendars[0] === "OnCalendar="]);
    return rules.filter(([, , holds]) => !holds).map(([path, rule]) => `${path}: needs ${rule}`);
}

// ---------------------------------------------------------------- cron

function cronLines(text) {
    return text.split("\n").filter((line) => line.trim() !== "" && !line.startsWith("#") && !/^\w+=/.test(line))
        .map((line) => {
            const fields = line.trim().split(/\s+/);
            return { schedule: fields.slice(0, 5).join(" "), command: fields.slice(5).join(" ") };
        });
}

function checkCrontab(recipes) {
    const path = "deploy/crontab.example";
    const lines = cronLines(recipes.get(path));
    if (lines.length === 0) return [`${path}: no crontab line`];
    // --cgroups=split splits the cgroup of whoever starts podman: the unit's
    // there, cron's here, which is no place for it.
    const unitFlags = podmanRunFlags(recipes.get(kContainerUnit).replaceAll("%i", "alice"));
    unitFlags.delete("--cgroups");
    return lines.flatMap(({ schedule, command }) => {
        const image = command.includes("podman run");
        const lineFlags = podmanRunFlags(command);
        lineFlags.set("--env", (lineFlags.get("--env") ?? []).filter((value) => !value.startsWith("SIGN_START_DELAY=")));
        const rules = [
            [`a valid schedule, not '${schedule}'`, isValidCron(schedule)],
            [`to run ${kInstalledSign} or the image`, command.includes(kInstalledSign) || image],
            // cron ends the command at a bare % and feeds the rest as input.
            ["no bare %", !/(^|[^\\])%/.test(command)],
            ["a lock, so that runs never overlap (flock -n)", /(^|&& )flock -n /.test(command)],
            ["SIGN_FAILURE_EXIT=1", /(^|\s)SIGN_FAILURE_EXIT=1\s/.test(command)],
            ["SIGN_START_DELAY, as cron has no random delay", /(^|\s)SIGN_START_DELAY=[1-9]\d*\s/.test(command)],
            // Printed on failure, and so mailed: a file this run wrote anew.
            ["to print only this run's lines on failure (2>FILE || cat FILE)", /\s2>(\S+) \|\| cat \1[;\s]/.test(command)],
            ["the container unit's podman flags", !image ||
                JSON.stringify([...lineFlags].sort()) === JSON.stringify([...unitFlags].sort())],
        ];
        return rules.filter(([, holds]) => !holds).map(([rule]) => `${path}: the line '${command.slice(0, 40)}…' needs ${rule}`);
    });
}

// ---------------------------------------------------------------- env files

const kEnvExamples = ["deploy/account.env.example", "deploy/endpoints.env.example"];

// The one form every reader takes alike: NAME=value, the value as it is,
// holding nothing a shell treats specially (no quotes, spaces, $, \, `, ;, &,
// |, <, >, (, ), *, ?, [, ], #, !, no leading ~). Comments start the line.
const kPlainAssignment = /^([A-Za-z_][A-Za-z0-9_]*)=([A-Za-z0-9_.+\/=:@,%-]*)$/;

// The example with every empty value filled in, and what the rule says each
// reader must then see.
function filledExample(text) {
    const filled = text.replace(/^([A-Za-z_][A-Za-z0-9_]*)=$/gm, "$1=v-$1.+/=:@,%_");
    const expected = new Map();
    for (const line of filled.split("\n")) {
        const equals = line.indexOf("=");
        if (/^[A-Za-z_]/.test(line) && equals > 0) expected.set(line.slice(0, equals), line.slice(equals + 1));
    }
    return { filled, expected };
}

// Each reader that runs here: a POSIX shell always, kubectl where installed
// (systemd and podman: make recipes-check). Each gives name -> value.
const kEnvReaders = [
    ["sh (set -a; . FILE)", (file, names) => {
        const result = spawnSync("sh", ["-c", 'set -a; . "$1"; set +a; for n in $2; do eval "printf \'%s=%s\\0\' \"$n\" \"\\${$n-}\""; done',
            "sh", file, names.join(" ")], { encoding: "utf8", env: {} });
        if (result.status !== 0) return new Error(result.stderr.trim());
        return new Map(result.stdout.split("\0").filter(Boolean).map((pair) => [pair.slice(0, pair.indexOf("=")), pair.slice(pair.indexOf("=") + 1)]));
    }],
    ["kubectl --from-env-file", (file) => {
        const result = spawnSync("kubectl", ["create", "secret", "generic", "check", `--from-env-file=${file}`, "--dry-run=client", "-o", "json"],
            { encoding: "utf8" });
        if (result.error?.code === "ENOENT") return undefined;
        if (result.status !== 0) return new Error(result.stderr.trim());
        const data = JSON.parse(result.stdout).data ?? {};
        return new Map(Object.entries(data).map(([name, value]) => [name, Buffer.from(value, "base64").toString("utf8")]));
    }],
];

// A commented-out example (#NAME=value) is what a reader gets once the #
// is taken out: it is checked as such.
const withExamplesTakenIn = (text) => text.replace(/^#(?=[A-Za-z_][A-Za-z0-9_]*=)/gm, "");

function checkEnvFiles(recipes) {
    const problems = [];
    const dir = mkdtempSync(join(tmpdir(), "sign-env-"));
    try {
        for (const path of kEnvExamples) {
            const text = withExamplesTakenIn(recipes.get(path));
            text.split("\n").forEach((line, index) => {
                if (line === "" || line.startsWith("#") || kPlainAssignment.test(line)) return;
                problems.push(`${path}:${index + 1}: needs NAME=value with the value as it is (no quotes, spaces or shell characters)`);
            });
            const { filled, expected } = filledExample(text);
            const file = join(dir, path.split("/").pop());
            writeFileSync(file, filled);
            for (const [reader, read] of kEnvReaders) {
                const seen = read(file, [...expected.keys()]);
                if (seen === undefined) continue;
                if (seen instanceof Error) {
                    problems.push(`${path}: ${reader} cannot read it: ${seen.message}`);
                    continue;
                }
                for (const [name, value] of expected) {
                    if (seen.get(name) !== value) {
                        problems.push(`${path}: ${reader} reads ${name} as ${JSON.stringify(seen.get(name))}, not ${JSON.stringify(value)}`);
                    }
                }
            }
        }
    } finally {
        rmSync(dir, { recursive: true, force: true });
    }
    return problems;
}

// ---------------------------------------------------------------- broken copies

// Each recipe with one key misspelt (or one name the project lacks), and what
// its check must then say.
const kBroken = [
    { check: "workflow", file: kWorkflow, from: "    runs-on:", to: "    runs-onn:", says: "Required property is missing: runs-on" },
    { check: "workflow", file: kWorkflow, from: "- cron:", to: "- crn:", says: "Required property is missing: cron" },
    { check: "workflow", file: kWorkflow, from: '"37 7 * * *"', to: '"37 25 * * *"', says: "Invalid cron expression" },
    // Secrets are not available in a step's condition: the skip goes through
    // the first step's output.
    { check: "workflow", file: kWorkflow, from: "if: steps.secrets.outputs.configured == 'true'\n        uses: actions/cache/restore",
        to: "if: secrets.SIGN_ALICE_TOKEN != ''\n        uses: actions/cache/restore", says: "Unrecognized named-value: 'secrets'" },
    { check: "workflow", file: kWorkflow, from: "retention-days:", to: "retention-day:", says: "short-lived artifact" },
    // What debian:12 lacks: the first run would end in 'make: command not found'.
    { check: "workflow", file: kWorkflow, from: "--no-install-recommends zstd make\n", to: "--no-install-recommends zstd\n",
        says: "runs make, which debian:12 lacks" },
    { check: "workflow", file: kWorkflow, from: "--no-install-recommends zstd\n", to: "--no-install-recommends make\n",
        says: "needs zstd in the container" },
    { check: "workflow", file: kWorkflow, from: "runs-on: [self-hosted, linux]", to: "runs-on: ubuntu-latest", says: "self-hosted runner" },
    // On a self-hosted runner: one account's log.json was uploaded as another's.
    { check: "workflow", file: kWorkflow, from: 'rm -rf "run/${{ matrix.account }}" && mkdir', to: "mkdir",
        says: "each account's run in a folder of its own" },
    { check: "workflow", file: kWorkflow, from: "path: run/${{ matrix.account }}/log.json", to: "path: run/log.json",
        says: "each account's run in a folder of its own" },
    { check: "workflow", file: kWorkflow, from: "uses: actions/cache/save@v4", to: "uses: actions/cache@v4", says: "no actions/cache" },
    { check: "workflow", file: kWorkflow, from: "group: ${{ github.workflow_ref }}-${{ matrix.account }}",
        to: "group: ${{ github.workflow_ref }}", says: "one concurrency group per account" },
    { check: "workflow", file: kWorkflow, from: "secrets[format('SIGN_{0}_TOKEN', matrix.account)] }}", to: "secrets.SIGN_TOKEN }}",
        says: "its own secrets" },
    { check: "kubernetes", file: "deploy/kubernetes/cronjob.yaml", from: "  schedule:", to: "  schedul:", says: "must have required property schedule" },
    { check: "kubernetes", file: "deploy/kubernetes/cronjob.yaml", from: "containers:", to: "containres:", says: "must have required property containers" },
    // The schemas let unknown keys through: the rules catch what matters.
    { check: "kubernetes", file: "deploy/kubernetes/cronjob.yaml", from: "concurrencyPolicy:", to: "concurencyPolicy:", says: "needs concurrencyPolicy: Forbid" },
    { check: "kubernetes", file: "deploy/kubernetes/cronjob.yaml", from: "readOnlyRootFilesystem:", to: "readOnlyRootFileSystem:", says: "needs a read-only root" },
    { check: "kubernetes", file: "deploy/kubernetes/endpoints.yaml", from: "name: sign-endpoints", to: "name: sign-endpoint", says: "reads ConfigMap sign-endpoints, which no recipe defines" },
    { check: "knative", file: "deploy/knative/service.yaml", from: "containers:", to: "containres:", says: "must have required property containers" },
    { check: "knative", file: "deploy/knative/service.yaml", from: "containerConcurrency:", to: "containerConcurency:", says: "needs containerConcurrency: 1" },
    { check: "knative", file: "deploy/knative/pingsource.yaml", from: "kind: PingSource", to: "knd: PingSource", says: "must have required property kind" },
    { check: "knative", file: "deploy/knative/pingsource.yaml", from: "schedule:", to: "schedul:", says: "needs a valid daily schedule" },
    { check: "systemd", file: "deploy/sign@.timer", from: "OnCalendar=", to: "OnCalender=", says: "Unknown key" },
    { check: "systemd", file: "deploy/sign@.service", from: "ExecStart=", to: "ExecStrat=", says: "Service has no ExecStart=" },
    // A key systemd does not know is only a warning to it; the check fails on it.
    { check: "systemd", file: "deploy/sign-container@.timer", from: "WantedBy=", to: "WantdBy=", says: "Unknown key 'WantdBy'" },
    { check: "crontab", file: "deploy/crontab.example", from: "17 8  *", to: "17 88 *", says: "needs a valid schedule" },
    // Each fault below was seen when the recipe ran for real.
    { check: "crontab", file: "deploy/crontab.example", from: "flock -n -E 75 .lock ", to: "", says: "needs a lock" },
    { check: "crontab", file: "deploy/crontab.example", from: "2>run.log || cat run.log", to: "2>>sign.log || tail -n 30 sign.log",
        says: "needs to print only this run's lines" },
    { check: "crontab", file: "deploy/crontab.example", from: "--rm --replace --name sign-alice", to: "--rm --name sign-alice",
        says: "needs the container unit's podman flags" },
    { check: "crontab", file: "deploy/crontab.example", from: "SIGN_START_DELAY=3600 /usr", to: "SIGN_START_DELAY=3600 date +%s; /usr",
        says: "needs no bare %" },
    { check: "systemd", file: kNotifyUnit, from: 'journalctl _SYSTEMD_INVOCATION_ID="$$MONITOR_INVOCATION_ID"',
        to: "journalctl --unit=sign@%i.service --lines=30", says: "needs the failed run's lines by its invocation id" },
    { check: "systemd", file: kNotifyUnit, from: "command -v mail", to: "true", says: "needs a line saying so when mail(1) is missing" },
    { check: "systemd", file: kContainerUnit, from: "--rm --replace --name", to: "--rm --name", says: "needs --replace" },
    { check: "systemd", file: kContainerUnit, from: "--cgroups=split --log-driver passthrough", to: "--cgroups=split",
        says: "needs --log-driver passthrough" },
    { check: "systemd", file: kContainerUnit, from: "\nOnFailure=", to: "\n#OnFailure=", says: "needs OnFailure= naming the notifier" },
    // Both units of an account on one notifier (sign@'s here): it ran without
    // MONITOR_INVOCATION_ID and told nobody.
    { check: "systemd", file: kContainerUnit, from: "OnFailure=sign-notify@%n.service", to: "OnFailure=sign-notify@sign@%i.service.service",
        says: "needs a notifier of its own" },
    // The container in a scope of its own: not one of the run's lines was the unit's.
    { check: "systemd", file: kContainerUnit, from: "--memory 64m --cgroups=split ", to: "--memory 64m ", says: "needs --cgroups=split with Delegate=yes" },
    { check: "systemd", file: kContainerUnit, from: "\nDelegate=yes", to: "\nDelegate=no", says: "needs --cgroups=split with Delegate=yes" },
    { check: "envfiles", file: "deploy/account.env.example", from: "\ntoken=\n", to: '\ntoken="tok en"\n', says: "needs NAME=value" },
    { check: "envfiles", file: "deploy/account.env.example", from: "\ntoken=\n", to: '\ntoken="tok en"\n',
        says: 'sh (set -a; . FILE) reads token as "tok", not "\\"tok en\\""' },
    // The example as it was: podman and kubectl keep the quotes, and the notice named no receiver.
    { check: "envfiles", file: "deploy/account.env.example", from: "#SIGN_NOTIFY_URL=tgram://123456789:AAHk-x0.../987654321,wecombot://693a91f6-...\n",
        to: '#SIGN_NOTIFY_URL="tgram://123456789:AAHk-x0.../987654321 wecombot://693a91f6-..."\n', says: "account.env.example:21: needs NAME=value" },
    { check: "kubernetes", file: "deploy/kubernetes/cronjob.yaml", from: "fsGroup:", to: "#fsGroup:", says: "needs fsGroup" },
    { check: "kubernetes", file: "deploy/kubernetes/cronjob.yaml", from: "activeDeadlineSeconds: 5400", to: "activeDeadlineSeconds: 1800",
        says: "needs a deadline (activeDeadlineSeconds) above SIGN_START_DELAY" },
    { check: "kubernetes", file: "deploy/kubernetes/cronjob.yaml", from: "value: CST-8", to: "value: Asia/Shanghai", says: "needs TZ as a POSIX rule" },
    { check: "knative", file: "deploy/knative/service.yaml", from: "responseStartTimeoutSeconds: 1800", to: "responseStartTimeoutSeconds: 300",
        says: "needs timeoutSeconds and responseStartTimeoutSeconds above" },
    { check: "indexed", file: kIndexedJob, from: "completionMode: Indexed", to: "completionMode: NonIndexed", says: "needs completionMode: Indexed" },
    { check: "indexed", file: kIndexedJob, from: "backoffLimitPerIndex: 0", to: "backoffLimitPerIndx: 0", says: "needs backoffLimitPerIndex for a FailIndex rule" },
    { check: "indexed", file: kIndexedJob, from: "podReplacementPolicy: Failed", to: "podReplacementPolicy: TerminatingOrFailed",
        says: "needs podReplacementPolicy: Failed for a podFailurePolicy" },
    { check: "indexed", file: kIndexedJob, from: "restartPolicy: Never", to: "restartPolicy: OnFailure", says: "needs restartPolicy: Never for a podFailurePolicy" },
    { check: "indexed", file: kIndexedJob, from: "values: [130, 143]", to: "values: [143]", says: "needs exit 143 and 130 ignored" },
    { check: "indexed", file: kIndexedJob, from: "- action: FailIndex\n            onPodConditions:", to: "- action: Ignore\n            onPodConditions:",
        says: "needs a DisruptionTarget condition failing its index, never ignored" },
    { check: "indexed", file: kIndexedJob, from: "operator: NotIn", to: "operator: In", says: "needs any other non-zero exit failing its index" },
    { check: "indexed", file: kIndexedJob, from: "maxFailedIndexes:", to: "maxFailedIndex:", says: "needs maxFailedIndexes" },
    { check: "indexed", file: kIndexedJob, from: "activeDeadlineSeconds: 72000", to: "activeDeadlineSeconds: 86400", says: "ending before the next day's start" },
    { check: "indexed", file: kIndexedJob, from: "sign:1.0.0", to: "sign:latest", says: "needs a pinned image tag" },
    { check: "indexed", file: kIndexedJob, from: "imagePullPolicy: IfNotPresent", to: "imagePullPolicy: Always", says: "needs a pinned image tag with imagePullPolicy: IfNotPresent" },
    { check: "indexed", file: kIndexedJob, from: "terminationMessagePolicy:", to: "terminationMesagePolicy:", says: "needs terminationMessagePolicy: FallbackToLogsOnError" },
    { check: "indexed", file: kIndexedJob, from: "subPathExpr: $(JOB_COMPLETION_INDEX).env", to: "subPath: 0.env", says: "needs SIGN_ENV_FILE on one key of a Secret" },
    { check: "indexed", file: kIndexedJob, from: "defaultMode: 288", to: "defaultMode: 292", says: "for the pod's group only" },
    { check: "indexed", file: kIndexedJob, from: "runAsNonRoot:", to: "runAsNonRot:", says: "needs non-root" },
    { check: "indexed", file: kShard, from: "immutable: true", to: "immutable: false", says: "Secret needs immutable: true" },
    { check: "indexed", file: kShard, from: "readonly kMostBytes=$((1024 * 1024))", to: "readonly kMostBytes=$((2048 * 1024))", says: "shard secret of over 1 MiB" },
    { check: "indexed", file: kShard, from: '/^      completions: / { sub(/[0-9]+/, count) }', to: "", says: "not the shard's 5" },
    { check: "names", file: "deploy/kubernetes/cronjob.yaml", from: "name: SIGN_FAILURE_EXIT", to: "name: SIGN_FAILURE_EXITT", says: "sets SIGN_FAILURE_EXITT, which is no setting" },
    { check: "names", file: kWorkflow, from: "run: make package", to: "run: make packages", says: "'make packages' is no target" },
    { check: "names", file: "deploy/knative/service.yaml", from: "deploy/kubernetes/endpoints.yaml", to: "deploy/kubernetes/endpoint.yaml", says: "names deploy/kubernetes/endpoint.yaml" },
    { check: "names", file: "deploy/sign-container@.service", from: "localhost/sign:latest", to: "localhost/sgn:latest", says: "runs the image localhost/sgn:latest" },
    { check: "names", file: kWorkflow, from: "build/package/sign", to: "build/pkg/sign", says: "uses build/pkg/sign" },
    { check: "names", file: "deploy/function/bootstrap", from: 'mkdir -p "${SIGN_WORKDIR:-/tmp/sign}"',
        to: 'install -d "${SIGN_WORKDIR:-/tmp/sign}"', says: "bootstrap needs install from the platform" },
];

async function checkBroken(recipes, sign) {
    const problems = [];
    for (const { check, file, from, to, says } of kBroken) {
        const text = recipes.get(file);
        if (text === undefined || !text.includes(from)) {
            problems.push(`broken ${check}: ${file} no longer has '${from}' to misspell`);
            continue;
        }
        const broken = new Map(recipes).set(file, text.replace(from, to));
        const found = await kChecks.get(check)(broken, sign);
        const problemsOfCopy = found.problems ?? found;
        if (!problemsOfCopy.some((problem) => problem.includes(says))) {
            problems.push(`broken ${check}: ${file} with '${to}' for '${from}' was not rejected with "${says}"` +
                (problemsOfCopy.length > 0 ? `; it said: ${problemsOfCopy.join(" | ")}` : ""));
        } else {
            console.log(`rejected ${file} with '${to}': ${problemsOfCopy.find((problem) => problem.includes(says))}`);
        }
    }
    return problems;
}

// ---------------------------------------------------------------- main

const kChecks = new Map([
    ["workflow", checkWorkflow],
    ["kubernetes", (recipes) => checkManifests(recipes, [])],
    ["knative", (recipes) => checkManifests(recipes, kKnativeFiles)],
    ["systemd", checkSystemd],
    ["crontab", checkCrontab],
    ["envfiles", checkEnvFiles],
    ["names", checkNames],
    ["quickstart", checkQuickStart],
    ["stamp", checkStamp],
    ["indexed", checkIndexed],
    ["broken", checkBroken],
]);

const [group, ...rest] = process.argv.slice(2);
const signIndex = rest.indexOf("--sign");
const sign = signIndex >= 0 ? rest[signIndex + 1] : undefined;
const run = kChecks.get(group);
if (run === undefined || (group === "systemd" || group === "broken") && sign === undefined) {
    console.error(`usage: check.mjs {${[...kChecks.keys()].join("|")}} [--sign PATH]  (systemd and broken need --sign)`);
    process.exit(2);
}
const found = await run(loadRecipes(), sign);
const problems = found.problems ?? found;
for (const problem of problems) console.error(problem);
console.log(`${group}: ${problems.length === 0 ? "ok" : `${problems.length} problem(s)`}`);
process.exit(problems.length === 0 ? 0 : 1);
