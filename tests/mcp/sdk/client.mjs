// What every client script shares: a connection to the tool server through
// the official SDK's stdio transport, and the shapes the scripts print.
//
// A script is run as `node <script> <server program> [<server argument>...]`
// with the session's identity (ZARV_PROJECT_ROOT, ZARV_ROLE, ZARV_TASK_ID,
// ZARV_SESSION_ID) in its environment.  The whole environment is handed to
// the server, as an agent program hands its own to the servers it starts.
// Each script prints one JSON object on standard output and exits 0; any
// failure of the client itself is thrown, so node exits non-zero.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

// A connected client and what its handshake agreed.
export async function connect() {
  const [command, ...args] = process.argv.slice(2);
  if (!command) throw new Error("usage: node <script> <server program> [<argument>...]");
  const transport = new StdioClientTransport({
    command,
    args,
    env: { ...process.env },
    // The server's diagnostics go to this process's standard error, which
    // the test shows when something fails.
    stderr: "inherit",
  });
  const session = { protocolVersion: null };
  // The client hands the agreed version to a transport that wants it; the
  // stdio transport has no use for it, so it is only recorded here.
  transport.setProtocolVersion = (version) => {
    session.protocolVersion = version;
  };
  const client = new Client({ name: "zarv-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, session };
}

// A tool call's result as the scripts report it: whether it is an error, its
// text and (for a tool with an object result) its structured content.
export async function call(client, name, args) {
  try {
    const result = await client.callTool({ name, arguments: args });
    const texts = (result.content ?? []).filter((c) => c.type === "text").map((c) => c.text);
    const out = { isError: result.isError === true, text: texts.join("\n") };
    if (result.structuredContent !== undefined) out.structuredContent = result.structuredContent;
    return out;
  } catch (error) {
    // A refusal at the protocol level (an unknown tool, malformed params)
    // reaches the caller as an McpError with the JSON-RPC code.
    if (error instanceof McpError) return { rpcError: { code: error.code, message: error.message } };
    throw error;
  }
}

// Prints the script's report and closes the connection.
export async function finish(client, report) {
  await client.close();
  process.stdout.write(JSON.stringify(report) + "\n");
}
