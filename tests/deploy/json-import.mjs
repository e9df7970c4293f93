// @actions/workflow-parser imports its schema as `import … from "….json"`,
// written for bundlers; Node.js loads JSON modules only when the import says
// so. This hook says so for every .json import. Loaded with
// `node --import ./json-import.mjs`.
import { register } from "node:module";

register(
    "data:text/javascript," +
        encodeURIComponent(`
export async function load(url, context, nextLoad) {
    if (url.endsWith(".json")) {
        // Releases before 20.10 name them importAssertions.
        const key = "importAttributes" in context ? "importAttributes" : "importAssertions";
        return nextLoad(url, { ...context, [key]: { type: "json" } });
    }
    return nextLoad(url, context);
}`),
);
