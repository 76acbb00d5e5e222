// Installs the MCP client library, at the version pinned in package.json,
// into the given directory (the one of the test script, so that Node finds
// the library beside it). The set-up step (scripts/install-deps) runs it;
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
  execFileSync("npm", ["install", "--no-package-lock", "--no-audit", "--no-fund", "--loglevel=error"], {
    cwd: dir,
    stdio: "inherit",
  });
  const got = installedVersion();
  if (got !== pinned) {
    console.error(`${library}: expected ${pinned} after npm install, found ${got}`);
    process.exit(1);
  }
}
console.log(`${library} ${pinned} in ${dir}`);
