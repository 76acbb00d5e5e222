// Drives `strovia mcp serve` the way a coding agent does, through the
// official MCP client library: initialize, list the tools, call every local
// tool against a small archive, and check the shapes of the results and of a
// tool error.
//
// Usage: node mcp_client_test.mjs <path to the strovia binary>
//
// The library is installed beside this script by the set-up step
// (scripts/install-deps, which make test runs first), never while the tests
// run. Without it at the pinned version the test fails saying so under CI
// (CI=true) and is skipped, with the same words, elsewhere (exit status 77).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const strovia = process.argv[2];
if (!strovia) {
  console.error("usage: node mcp_client_test.mjs <strovia binary>");
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
const library = "@modelcontextprotocol/sdk";
const pinned = JSON.parse(readFileSync(join(here, "package.json"), "utf8")).dependencies[library];
let installed = null;
try {
  installed = JSON.parse(readFileSync(join(here, "node_modules", library, "package.json"), "utf8")).version;
} catch {
  // not installed
}
if (installed !== pinned) {
  const where = join(here, "node_modules");
  const state = installed ? `${installed} is installed in ${where}, not the pinned ${pinned}` :
                            `${pinned} is not installed in ${where}`;
  const message = `the MCP client library ${library} ${state}; run scripts/install-deps (make test runs it) first`;
  if (process.env.CI === "true") {
    console.error(`FAIL: ${message}`);
    process.exit(1);
  }
  console.log(`SKIP: ${message}`);
  process.exit(77);
}

const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
const { ErrorCode, McpError } = await import("@modelcontextprotocol/sdk/types.js");

const plantedKey = "sk-proj-FAKE0mcp0client0test0key0planted0here";
const sessionId = "claude_code:1e2d3c4b-5a69-4788-9aab-bccddeeff001";
const project = "/home/dev/ledger";

// One Claude Code session: the user's prompt holds the planted key, the
// assistant runs a risky command.
const transcript = [
  {
    type: "user", sessionId: "1e2d3c4b-5a69-4788-9aab-bccddeeff001", cwd: project, gitBranch: "main",
    uuid: "u1", timestamp: "2026-03-05T09:00:00Z",
    message: { role: "user", content: `Use token ${plantedKey} to reconcile the ledger export` },
  },
  {
    type: "assistant", sessionId: "1e2d3c4b-5a69-4788-9aab-bccddeeff001", cwd: project, uuid: "a1",
    timestamp: "2026-03-05T09:00:10Z",
    message: {
      role: "assistant",
      content: [
        { type: "text", text: "Clearing the stale ledger cache before the reconcile." },
        { type: "tool_use", id: "t1", name: "Bash", input: { command: "rm -rf /var/cache/ledger" } },
      ],
    },
  },
  {
    type: "assistant", sessionId: "1e2d3c4b-5a69-4788-9aab-bccddeeff001", cwd: project, uuid: "a2",
    timestamp: "2026-03-05T09:01:00Z",
    message: { role: "assistant", content: "The ledger export reconciles: 412 rows, no drift." },
  },
];

let scratch;
let client;
let env;

function stroviaEnv(home, data) {
  // Only what the server needs: no cloud endpoint or token, no answer-model key.
  const e = { PATH: process.env.PATH, HOME: home, STROVIA_DATA_DIR: data };
  for (const keep of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[keep]) e[keep] = process.env[keep];
  }
  return e;
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "strovia-mcp-client-"));
  const home = join(scratch, "home");
  const data = join(scratch, "data");
  const dir = join(home, ".claude", "projects", "-home-dev-ledger");
  mkdirSync(dir, { recursive: true });
  const file = join(dir, "1e2d3c4b-5a69-4788-9aab-bccddeeff001.jsonl");
  writeFileSync(file, transcript.map((r) => JSON.stringify(r)).join("\n") + "\n");
  env = stroviaEnv(home, data);
  const imported = spawnSync(strovia, ["import", "--source", "claude_code", "--path", file], {
    env,
    encoding: "utf8",
  });
  assert.equal(imported.status, 0, `import failed: ${imported.stderr}`);

  client = new Client({ name: "strovia-e2e", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: strovia, args: ["mcp", "serve"], env }));
});

after(async () => {
  if (client) await client.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// The result of a successful tools/call: one text item holding the indented
// JSON of the structured content, and never an error flag.
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  assert.match(result.content[0].text, /^\{\n {2}"/, "the text is indented by two spaces");
  assert.ok(!result.content[0].text.includes(plantedKey), `${name} shows the planted key`);
  return result.structuredContent;
}

const citation = /^claude_code:[0-9a-f-]+:\d+-\d+$/;
const isoTime = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/;

describe("strovia mcp serve", () => {
  test("initialize names the server and offers tools", () => {
    assert.deepEqual(client.getServerVersion(), { name: "strovia", version: "0.0.0-dev" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  });

  test("tools/list gives the seven tools with closed object schemas", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["search_sessions", "get_session", "create_continuation_pack", "find_risky_events", "ask",
       "get_project_memory", "capture_note"],
    );
    const required = {
      search_sessions: ["query"], get_session: ["id"], create_continuation_pack: ["query"],
      find_risky_events: [], ask: ["question"], get_project_memory: [], capture_note: ["note"],
    };
    for (const t of tools) {
      assert.deepEqual(Object.keys(t).sort(), ["description", "inputSchema", "name"], t.name);
      assert.equal(typeof t.description, "string");
      assert.equal(t.inputSchema.type, "object", t.name);
      assert.equal(t.inputSchema.additionalProperties, false, t.name);
      assert.deepEqual(t.inputSchema.required, required[t.name], t.name);
      for (const r of required[t.name]) assert.ok(r in t.inputSchema.properties, `${t.name}.${r}`);
    }
    const search = tools[0].inputSchema.properties;
    assert.deepEqual(search.limit, { default: 10, description: "Maximum results to return.", type: "integer" });
  });

  test("search_sessions returns the session with a cited, redacted snippet", async () => {
    const { results } = await call("search_sessions", { query: "token" });
    assert.equal(results.length, 1);
    const r = results[0];
    assert.deepEqual(Object.keys(r),
      ["session_id", "title", "source", "updated_at", "hit_count", "best_score", "evidence"]);
    assert.equal(r.session_id, sessionId);
    assert.equal(r.source, "claude_code");
    assert.match(r.updated_at, isoTime);
    assert.ok(r.hit_count >= 1 && r.evidence.length >= 1);
    const e = r.evidence[0];
    assert.deepEqual(Object.keys(e),
      ["session_id", "chunk_id", "msg_start", "msg_end", "snippet", "citation", "file_paths", "commands"]);
    assert.match(e.citation, citation);
    assert.ok(e.snippet.includes("[REDACTED:openai_key]"), e.snippet);
  });

  test("get_session returns its chunks, citations and suggestions", async () => {
    const s = await call("get_session", { id: sessionId });
    assert.deepEqual(Object.keys(s), ["session_id", "title", "source", "chunks", "suggestions", "redacted"]);
    assert.equal(s.session_id, sessionId);
    assert.equal(s.redacted, true);
    assert.ok(s.chunks.length >= 1);
    for (const c of s.chunks) {
      assert.deepEqual(Object.keys(c), ["chunk_id", "msg_start", "msg_end", "text", "citation"]);
      assert.match(c.citation, citation);
    }
    assert.ok(s.chunks.some((c) => c.text.includes("[REDACTED:openai_key]")));
    assert.ok(Array.isArray(s.suggestions));
  });

  test("create_continuation_pack renders a cited pack", async () => {
    const p = await call("create_continuation_pack", { query: "reconcile the ledger export" });
    assert.deepEqual(Object.keys(p), ["markdown", "citations", "redacted"]);
    assert.match(p.markdown, /^# Continuation Pack/);
    assert.ok(p.citations.length >= 1);
    for (const c of p.citations) assert.match(c, citation);
  });

  test("find_risky_events lists the risky command without message text", async () => {
    const { events, redacted } = await call("find_risky_events", {});
    assert.equal(redacted, true);
    assert.equal(events.length, 1);
    const e = events[0];
    assert.deepEqual(Object.keys(e), ["session_id", "event_id", "type", "risk", "command", "at", "citation"]);
    assert.equal(e.session_id, sessionId);
    assert.equal(e.type, "shell_command");
    assert.equal(e.risk, "high");
    assert.equal(e.command, "rm -rf /var/cache/ledger");
    assert.equal(e.at, "2026-03-05T09:00:10Z");
  });

  test("ask without an answer model returns the cited context offline", async () => {
    const a = await call("ask", { question: "How many rows did it have?", query: "ledger export" });
    assert.deepEqual(Object.keys(a),
      ["question", "markdown", "citations", "context", "insufficient_context", "redacted"]);
    assert.equal(a.insufficient_context, false);
    assert.match(a.markdown, /^Found \d+ redacted local context item\(s\)\./);
    assert.ok(a.context.length >= 1);
    assert.equal(a.citations.length, a.context.length);
    for (const c of a.citations) assert.match(c, citation);

    const none = await call("ask", { question: "zebra migration" });
    assert.equal(none.insufficient_context, true);
    assert.equal(none.markdown, 'Insufficient local context for "zebra migration".');
    assert.equal(none.citations, null);
    assert.equal(none.context, null);
  });

  test("get_project_memory digests the sessions of a project", async () => {
    const m = await call("get_project_memory", { project_path: project });
    assert.deepEqual(Object.keys(m), ["markdown", "citations", "items", "insufficient_context", "redacted"]);
    assert.ok(m.markdown.startsWith(`Local project memory for ${project}:\n- `), m.markdown);
    assert.equal(m.items.length, 1);
    assert.deepEqual(Object.keys(m.items[0]), ["session_id", "chunk_id", "title", "source", "snippet", "citation"]);
    assert.equal(m.items[0].session_id, sessionId);
    assert.deepEqual(m.citations, [m.items[0].citation]);
  });

  test("capture_note stores a note that search then finds", async () => {
    const n = await call("capture_note", { note: "Ledger exports close at 18:00 UTC", id: "Ledger Close" });
    assert.deepEqual(n, {
      session_id: "import:note:ledger-close",
      chunk_id: n.chunk_id,
      citation: "import:note:ledger-close:0-0",
      redactions: 0,
      redacted: true,
    });
    const { results } = await call("search_sessions", { query: "18:00" });
    assert.ok(results.some((r) => r.session_id === "import:note:ledger-close"));
  });

  test("a failing tool is a JSON-RPC error with code -32602 and its message", async () => {
    const cases = [
      [{ name: "search_sessions", arguments: {} }, "query is required"],
      [{ name: "get_session", arguments: { id: "claude_code:nope" } }, "not found"],
      [{ name: "Search_Sessions", arguments: { query: "x" } }, 'unknown MCP tool "Search_Sessions"'],
      [{ name: "find_risky_events", arguments: { since: "-1h" } }, "since must be a positive duration"],
    ];
    for (const [params, message] of cases) {
      await assert.rejects(client.callTool(params), (err) => {
        assert.ok(err instanceof McpError, `${params.name}: ${err}`);
        assert.equal(err.code, ErrorCode.InvalidParams);
        assert.ok(err.message.includes(message), `${params.name}: ${err.message}`);
        return true;
      });
    }
  });
});
