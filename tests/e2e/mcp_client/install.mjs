// Installs the MCP client library, at the version pinned in package.json,
// into the given directory (the one of the test script, so that Node finds
// the library beside it). The tests' set-up (scripts/install-deps test) runs it;
// the tests never do. Does nothing when that version is already there, so
// only the first set-up needs the npm registry.
//
// Usage: node install.mjs <directory>
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
if (!dir) {
  console.error("usage: node install.mjs <directory>");
  process.exit(2);
}
const library = "@modelcontextprotocol/sdk";
const pinned = JSON.parse(readFileSync(join(dir, "package.json"), "utf8")).dependencies[library];

function installedVersion() {
  try {
    return JSON.parse(readFileSync(join(dir, "node_modules", library, "package.json"), "utf8")).version;
  } catch {
    return null;
  }
}

if (installedVersion() !== pinned) {
  // Quiet: no update notice and no funding message, whoever calls this.
  execFileSync(
    "npm",
    ["install", "--no-package-lock", "--no-audit", "--no-fund", "--no-update-notifier", "--loglevel=error"],
    {
      cwd: dir,
      stdio: "inherit",
      env: { ...process.env, NPM_CONFIG_UPDATE_NOTIFIER: "false", NPM_CONFIG_FUND: "false" },
    },
  );
  const got = installedVersion();
  if (got !== pinned) {
    console.error(`${library}: expected ${pinned} after npm install, found ${got}`);
    process.exit(1);
  }
}
console.log(`${library} ${pinned} in ${dir}`);
