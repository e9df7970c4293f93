// Runs the jobs of deploy/github-actions/sign.yml the way a self-hosted
// GitHub runner does for a `container: debian:12` job, each job (and each
// matrix entry) in a fresh copy of a bare Debian 12 root, entered with chroot,
// one after another:
//   - the workspace is the runner's work folder, kept from job to job and
//     from run to run (in WORK/workspace), as a self-hosted runner keeps it;
//   - `run` steps: written to a file, run by `bash -e FILE` (the runner's
//     default shell) in the workspace, with the step's env and GITHUB_OUTPUT;
//   - `${{ }}` in run, env, with and if: GitHub's own expression evaluator
//     (@actions/expressions), with the contexts github, secrets, matrix, steps,
//     needs and the status functions; a step's if holds success() unless it
//     names a status function;
//   - the actions it uses, as they behave inside a container: actions/checkout
//     cleans the workspace (git clean -ffdx: nothing but the checkout is left)
//     and copies the project's files; actions/cache/restore and actions/cache/save
//     pack with tar and zstd inside the container (so both must be there),
//     and never overwrite a key; actions/upload-artifact copies the file out.
// Prints one line per step and a JSON summary (job, step, outcome) last.
//
//   node run-workflow.mjs --root DIR --work DIR --secrets FILE.json [--workflow FILE] [--before-job LABEL=COMMAND]
//     DIR (root): a bare Debian 12 root, copied for each job
//     DIR (work): the workspace, caches and artifacts live here across calls
//     FILE (workflow): the workflow to run (default: the project's)
//     LABEL=COMMAND: a shell command run on this host before the job of that
//       label starts ("daily (BOB)"), such as one that takes the service away
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { Evaluator, Lexer, Parser, data } from "@actions/expressions";
import { parse } from "yaml";

const kRoot = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const kWorkflow = "deploy/github-actions/sign.yml";
const kWorkspace = "/__w/sign/sign";
const kHome = "/github/home";

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, arg, i, all) =>
    arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs, []));
if (!args.root || !args.work || !args.secrets) {
    console.error("usage: run-workflow.mjs --root DIR --work DIR --secrets FILE.json");
    process.exit(2);
}
const secrets = JSON.parse(readFileSync(args.secrets, "utf8"));
const workflow = parse(readFileSync(args.workflow ?? join(kRoot, kWorkflow), "utf8"));
const [hookLabel, ...hookCommand] = (args["before-job"] ?? "").split("=");
// The runner's work folder, kept across jobs and runs.
const kKeptWorkspace = join(args.work, "workspace");

// ---------------------------------------------------------------- expressions

function toData(value) {
    if (value === undefined || value === null) return new data.Null();
    if (typeof value === "string") return new data.StringData(value);
    if (typeof value === "boolean") return new data.BooleanData(value);
    if (typeof value === "number") return new data.NumberData(value);
    if (Array.isArray(value)) return new data.Array(...value.map(toData));
    return new data.Dictionary(...Object.entries(value).map(([key, v]) => ({ key, value: toData(v) })));
}

function evaluate(expression, context, functions) {
    const lexed = new Lexer(expression).lex();
    const names = [...functions.keys()].map((name) => ({ name, minArgs: functions.get(name).minArgs, maxArgs: functions.get(name).maxArgs }));
    const tree = new Parser(lexed.tokens, Object.keys(context), names).parse();
    return new Evaluator(tree, toData(context), functions).evaluate();
}

// Every ${{ }} of a text replaced by its value.
const substitute = (text, context, functions) => String(text).replace(/\$\{\{(.*?)\}\}/gs,
    (_, expression) => evaluate(expression, context, functions).coerceString());

// ---------------------------------------------------------------- the container

function inRoot(root, script, env, cwd) {
    writeFileSync(join(root, "__w/_temp/step.sh"), script);
    const environment = Object.entries({
        PATH: "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        HOME: kHome, CI: "true", GITHUB_ACTIONS: "true", GITHUB_WORKSPACE: kWorkspace,
        GITHUB_OUTPUT: "/__w/_temp/output", RUNNER_TEMP: "/__w/_temp", ...env,
    }).map(([key, value]) => `${key}=${value}`);
    // A process namespace with its own /proc, as a container has; the cores
    // the caller allows (JOBS), as a runner of that many cores has.
    const cores = `0-${Math.max(1, Number(process.env.JOBS ?? 4)) - 1}`;
    return spawnSync("taskset", ["-c", cores, "unshare", "--mount", "--pid", "--fork", `--mount-proc=${join(root, "proc")}`,
        "chroot", root, "env", "-i", ...environment, "bash", "-c", 'cd "$0" && exec bash -e /__w/_temp/step.sh', cwd],
        { stdio: ["ignore", "inherit", "inherit"] });
}

// The files of the project a checkout would have: those git knows of, as
// they are in the work tree. Whatever else the workspace held is gone, as
// after the checkout's git clean -ffdx.
function checkout(root) {
    for (const entry of readdirSync(join(root, kWorkspace))) rmSync(join(root, kWorkspace, entry), { recursive: true, force: true });
    const files = spawnSync("git", ["ls-files", "-z", "--cached", "--others", "--exclude-standard"], { cwd: kRoot, encoding: "utf8" });
    if (files.status !== 0) throw new Error(`git ls-files: ${files.stderr}`);
    for (const file of files.stdout.split("\0").filter(Boolean)) {
        if (!existsSync(join(kRoot, file))) continue;
        mkdirSync(dirname(join(root, kWorkspace, file)), { recursive: true });
        cpSync(join(kRoot, file), join(root, kWorkspace, file), { preserveTimestamps: true });
    }
}

// GitHub's hashFiles: the SHA-256 of the SHA-256 of each matching file.
function hashFiles(root, ...patterns) {
    const outer = createHash("sha256");
    for (const pattern of patterns) {
        const path = join(root, kWorkspace, pattern.coerceString());
        if (existsSync(path) && statSync(path).isFile()) outer.update(createHash("sha256").update(readFileSync(path)).digest());
    }
    return new data.StringData(outer.digest("hex"));
}

const cacheFile = (key) => join(args.work, "caches", `${createHash("sha256").update(key).digest("hex")}.tar.zst`);
const containerPath = (path) => path.replace(/^~(?=\/)/, kHome);

// What the actions do inside the container; returns the step's outputs, or
// throws for a failed step.
function runAction(uses, withs, root) {
    const needZstd = () => {
        const found = inRoot(root, "command -v zstd >/dev/null && command -v tar >/dev/null\n", {}, "/");
        if (found.status !== 0) throw new Error(`${uses}: tar and zstd are needed in the container ('zstd: not found')`);
    };
    if (uses === "actions/checkout@v4") {
        checkout(root);
        return {};
    }
    if (uses === "actions/cache/restore@v4") {
        needZstd();
        const archive = cacheFile(withs.key);
        if (!existsSync(archive)) {
            if (withs["fail-on-cache-miss"] === "true") throw new Error(`cache miss for ${withs.key}`);
            console.log(`  cache not found for ${withs.key}`);
            return { "cache-hit": "false" };
        }
        cpSync(archive, join(root, "__w/_temp/cache.tar.zst"));
        const unpacked = inRoot(root, "tar --use-compress-program zstd -xf /__w/_temp/cache.tar.zst -P -C /\n", {}, kWorkspace);
        if (unpacked.status !== 0) throw new Error("tar could not unpack the cache");
        console.log(`  restored ${withs.key}`);
        return { "cache-hit": "true", "cache-primary-key": withs.key, "cache-matched-key": withs.key };
    }
    if (uses === "actions/cache/save@v4") {
        needZstd();
        const archive = cacheFile(withs.key);
        if (existsSync(archive)) {
            console.log(`  warning: cache entry ${withs.key} exists already, not saved`);
            return {};
        }
        const path = containerPath(withs.path);
        const absolute = path.startsWith("/") ? path : `${kWorkspace}/${path}`;
        const packed = inRoot(root, `tar --use-compress-program zstd -cf /__w/_temp/cache.tar.zst -P '${absolute}'\n`, {}, kWorkspace);
        if (packed.status !== 0) throw new Error(`tar could not pack ${absolute}`);
        mkdirSync(dirname(archive), { recursive: true });
        cpSync(join(root, "__w/_temp/cache.tar.zst"), archive);
        console.log(`  saved ${withs.key}`);
        return {};
    }
    if (uses === "actions/upload-artifact@v4") {
        const file = join(root, kWorkspace, withs.path);
        if (!existsSync(file)) {
            if (withs["if-no-files-found"] !== "ignore") throw new Error(`no file at ${withs.path}`);
            console.log(`  no file at ${withs.path}, nothing uploaded`);
            return {};
        }
        mkdirSync(join(args.work, "artifacts"), { recursive: true });
        cpSync(file, join(args.work, "artifacts", withs.name));
        console.log(`  uploaded ${withs.name}`);
        return {};
    }
    throw new Error(`${uses} is no action this runner knows`);
}

// ---------------------------------------------------------------- jobs

const summary = [];
const needsContext = {};
// Artifacts are a run's own.
rmSync(join(args.work, "artifacts"), { recursive: true, force: true });

function runJob(name, job, matrix) {
    const label = matrix ? `${name} (${Object.values(matrix).join(", ")})` : name;
    const root = join(args.work, "job-root");
    rmSync(root, { recursive: true, force: true });
    const copied = spawnSync("cp", ["-a", args.root, root]);
    if (copied.status !== 0) throw new Error(`cp -a ${args.root}: ${copied.stderr}`);
    mkdirSync(join(root, "__w/_temp"), { recursive: true });
    mkdirSync(dirname(join(root, kWorkspace)), { recursive: true });
    mkdirSync(kKeptWorkspace, { recursive: true });
    renameSync(kKeptWorkspace, join(root, kWorkspace));
    mkdirSync(join(root, kHome), { recursive: true });
    if (label === hookLabel && hookCommand.length > 0) spawnSync("sh", ["-c", hookCommand.join("=")], { stdio: "inherit" });

    const steps = {};
    let failed = false;
    const context = () => ({
        github: { sha: spawnSync("git", ["rev-parse", "HEAD"], { cwd: kRoot, encoding: "utf8" }).stdout.trim(),
            workflow_ref: "owner/sign/.github/workflows/sign.yml@refs/heads/main", workspace: kWorkspace },
        secrets, matrix: matrix ?? {}, steps, needs: needsContext, env: {}, job: {}, runner: { os: "Linux", temp: "/__w/_temp" },
        strategy: {}, vars: {}, inputs: {},
    });
    const functions = new Map([
        ["success", { name: "success", minArgs: 0, maxArgs: 0, call: () => new data.BooleanData(!failed) }],
        ["failure", { name: "failure", minArgs: 0, maxArgs: 0, call: () => new data.BooleanData(failed) }],
        ["always", { name: "always", minArgs: 0, maxArgs: 0, call: () => new data.BooleanData(true) }],
        ["cancelled", { name: "cancelled", minArgs: 0, maxArgs: 0, call: () => new data.BooleanData(false) }],
        ["hashfiles", { name: "hashFiles", minArgs: 1, maxArgs: 255, call: (...patterns) => hashFiles(root, ...patterns) }],
    ]);
    for (const step of job.steps) {
        const stepName = step.name ?? step.uses ?? "run";
        let condition = String(step.if ?? "success()").replace(/^\$\{\{(.*)\}\}$/s, "$1");
        if (!/\b(success|failure|always|cancelled)\(\)/.test(condition)) condition = `success() && (${condition})`;
        // !(...) is a boolean, of the condition's truthiness.
        if (evaluate(`!(${condition})`, context(), functions).coerceString() === "true") {
            console.log(`${label}: ${stepName}: skipped`);
            summary.push({ job: label, step: stepName, outcome: "skipped" });
            if (step.id) steps[step.id] = { outputs: {}, outcome: "skipped", conclusion: "skipped" };
            continue;
        }
        console.log(`${label}: ${stepName}`);
        let outcome = "success";
        let outputs = {};
        try {
            if (step.uses) {
                const withs = Object.fromEntries(Object.entries(step.with ?? {}).map(([key, value]) =>
                    [key, substitute(value, context(), functions)]));
                outputs = runAction(step.uses, withs, root);
            } else {
                const env = Object.fromEntries(Object.entries(step.env ?? {}).map(([key, value]) =>
                    [key, substitute(value, context(), functions)]));
                writeFileSync(join(root, "__w/_temp/output"), "");
                const result = inRoot(root, substitute(step.run, context(), functions), env, kWorkspace);
                if (result.status !== 0) throw new Error(`exit ${result.status}`);
                for (const line of readFileSync(join(root, "__w/_temp/output"), "utf8").split("\n")) {
                    const at = line.indexOf("=");
                    if (at > 0) outputs[line.slice(0, at)] = line.slice(at + 1);
                }
            }
        } catch (error) {
            console.log(`${label}: ${stepName}: failed: ${error.message}`);
            outcome = "failure";
            failed = true;
        }
        summary.push({ job: label, step: stepName, outcome });
        if (step.id) steps[step.id] = { outputs, outcome, conclusion: outcome };
    }
    const outputs = Object.fromEntries(Object.entries(job.outputs ?? {}).map(([key, value]) =>
        [key, substitute(value, context(), functions)]));
    renameSync(join(root, kWorkspace), kKeptWorkspace);
    rmSync(root, { recursive: true, force: true });
    return { result: failed ? "failure" : "success", outputs };
}

// The combinations of a matrix (include and exclude are not used here).
function matrixEntries(matrix) {
    if (matrix === undefined) return [undefined];
    return Object.entries(matrix).reduce((entries, [key, values]) =>
        entries.flatMap((entry) => values.map((value) => ({ ...entry, [key]: value }))), [{}]);
}

// Jobs in the order of their needs; a job whose needs failed is skipped.
const done = new Set();
const jobs = Object.entries(workflow.jobs);
while (done.size < jobs.length) {
    const ready = jobs.filter(([name, job]) => !done.has(name) && [job.needs ?? []].flat().every((need) => done.has(need)));
    if (ready.length === 0) throw new Error("the jobs' needs form a cycle");
    for (const [name, job] of ready) {
        done.add(name);
        if ([job.needs ?? []].flat().some((need) => needsContext[need].result !== "success")) {
            console.log(`${name}: skipped (a job it needs failed)`);
            needsContext[name] = { result: "skipped", outputs: {} };
            continue;
        }
        const entries = matrixEntries(job.strategy?.matrix);
        const results = entries.map((matrix) => runJob(name, job, matrix));
        needsContext[name] = { result: results.every((r) => r.result === "success") ? "success" : "failure", outputs: results[0].outputs };
    }
}
console.log(JSON.stringify(summary));
