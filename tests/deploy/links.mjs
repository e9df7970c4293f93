// Every relative link of README.md and docs/*.md resolves: the file or folder
// exists, and an anchor (#...) names a heading of the page it points to, as
// GitHub derives anchors from headings. External links (https:, mailto:) are
// not followed.
//
// Usage: node links.mjs ROOT          check ROOT's README.md and docs/*.md
//        node links.mjs --self-test   check the anchor and link readers
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

// Lines outside fenced code blocks, with their numbers.
function proseLines(text) {
    const lines = [];
    let fence = null;
    text.split("\n").forEach((line, index) => {
        const opening = /^\s*(`{3,}|~{3,})/.exec(line);
        if (fence === null && opening) fence = opening[1];
        else if (fence !== null && line.trim().startsWith(fence[0].repeat(fence.length))) fence = null;
        else if (fence === null) lines.push([index + 1, line]);
    });
    return lines;
}

// GitHub's anchor of a heading's text: lower case, punctuation dropped
// (letters, digits, marks, "_" and "-" stay), each space a "-".
export function anchorOf(headingText) {
    const text = headingText
        .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")   // a link shows its text
        .replace(/<[^>]+>/g, "")
        .trim()
        .toLowerCase();
    return text.replace(/[^\p{L}\p{M}\p{N}_\- ]/gu, "").replace(/ /g, "-");
}

// The anchors a page offers; a repeated heading gets -1, -2, ... as on GitHub.
export function anchorsOf(text) {
    const anchors = new Set();
    const seen = new Map();
    for (const [, line] of proseLines(text)) {
        const heading = /^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
        if (!heading) continue;
        const base = anchorOf(heading[1]);
        const count = seen.get(base) ?? 0;
        seen.set(base, count + 1);
        anchors.add(count === 0 ? base : `${base}-${count}`);
    }
    return anchors;
}

// The inline links of a page, outside code: [line, target].
export function linksOf(text) {
    const links = [];
    for (const [number, line] of proseLines(text)) {
        const prose = line.replace(/(`+)[\s\S]*?\1/g, "");
        for (const match of prose.matchAll(/\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)) links.push([number, match[1]]);
    }
    return links;
}

// How the check sees files: the disk, or the self-test's pages in memory.
const kDisk = {
    read: (path) => readFileSync(path, "utf8"),
    exists: existsSync,
    isFolder: (path) => statSync(path).isDirectory(),
};

// Problems with one page's links, each "page:line: target: why".
export function problemsOf(root, page, files = kDisk) {
    const problems = [];
    const here = join(root, page);
    for (const [line, target] of linksOf(files.read(here))) {
        if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;
        const [pathPart, anchor] = target.split("#", 2);
        const path = pathPart === "" ? here : resolve(dirname(here), decodeURI(pathPart));
        const where = `${page}:${line}: ${target}`;
        if (!files.exists(path)) {
            problems.push(`${where}: no such file`);
        } else if (anchor === undefined) {
            continue;
        } else if (files.isFolder(path) || !path.endsWith(".md")) {
            problems.push(`${where}: an anchor into something that is no Markdown page`);
        } else if (!anchorsOf(files.read(path)).has(decodeURIComponent(anchor))) {
            problems.push(`${where}: ${relative(root, path)} has no heading with that anchor`);
        }
    }
    return problems;
}

function selfTest() {
    const failures = [];
    const expect = (what, got, want) => {
        if (JSON.stringify(got) !== JSON.stringify(want)) failures.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
    };
    for (const [heading, anchor] of [
        ["Knowing that a run failed, or never happened", "knowing-that-a-run-failed-or-never-happened"],
        ["Trusted roots: bundle or hashed folder", "trusted-roots-bundle-or-hashed-folder"],
        ["One self-contained binary: static build, function package, container", "one-self-contained-binary-static-build-function-package-container"],
        ["`SIGN_NOTIFY_URL` targets", "sign_notify_url-targets"],
        ["As [Kubernetes](https://kubernetes.io) CronJobs", "as-kubernetes-cronjobs"],
        ["Server酱 and 钉钉", "server酱-and-钉钉"],
    ]) expect(`anchor of ${heading}`, anchorOf(heading), anchor);

    const page = "# Top\n\n## Usage\n\n```sh\n# not a heading\n[no](#link)\n```\n\n## Usage\n\nsee [a](#usage-1), `[b](#code)`\n";
    expect("anchors", [...anchorsOf(page)], ["top", "usage", "usage-1"]);
    expect("links", linksOf(page), [[12, "#usage-1"]]);

    const pages = new Map([
        ["/r/README.md", "# R\n\n## Settings\n\n[ok](docs/a.md#part) [bad](docs/a.md#nothing) [gone](docs/b.md) [web](https://x.example/#y) [self](#settings) [miss](#setting)\n"],
        ["/r/docs/a.md", "# A\n\n## Part\n\nback to [the settings](../README.md#settings), [a folder](../docs), [a folder's anchor](../docs#x)\n"],
    ]);
    const folders = new Set([...pages.keys()].map((path) => dirname(path)));
    const inMemory = {
        read: (path) => pages.get(path) ?? "",
        exists: (path) => pages.has(path) || folders.has(path),
        isFolder: (path) => folders.has(path),
    };
    const problems = ["README.md", "docs/a.md"].flatMap((name) => problemsOf("/r", name, inMemory));
    expect("problems", problems, [
        "README.md:5: docs/a.md#nothing: docs/a.md has no heading with that anchor",
        "README.md:5: docs/b.md: no such file",
        "README.md:5: #setting: README.md has no heading with that anchor",
        "docs/a.md:5: ../docs#x: an anchor into something that is no Markdown page",
    ]);
    return failures;
}

const argument = process.argv[2];
if (argument === "--self-test") {
    const failures = selfTest();
    for (const failure of failures) console.error(failure);
    process.exit(failures.length === 0 ? 0 : 1);
} else if (argument) {
    const root = resolve(argument);
    const pages = ["README.md", ...readdirSync(join(root, "docs")).filter((name) => name.endsWith(".md")).sort().map((name) => `docs/${name}`)];
    const problems = pages.flatMap((page) => problemsOf(root, page));
    for (const problem of problems) console.error(problem);
    console.log(`${pages.length} pages checked${problems.length ? `, ${problems.length} broken links` : ", every link resolves"}`);
    process.exit(problems.length === 0 ? 0 : 1);
} else {
    console.error("usage: node links.mjs ROOT | --self-test");
    process.exit(2);
}
