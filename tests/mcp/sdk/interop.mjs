// The client's whole round through one server process: the handshake, a
// ping, the tool list, a call that succeeds, calls that fail in each way a
// call can fail, and the server still answering afterwards.
// Arguments: the server's command line.  Role: any that lists its tasks.
import { connect, call, finish } from "./client.mjs";

const { client, session } = await connect();
const report = {
  protocolVersion: session.protocolVersion,
  serverVersion: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
};
report.ping = await client.ping();
report.tools = (await client.listTools()).tools;
// The task list has an output schema: the client checks the structured
// result against it.
report.succeeds = await call(client, "list_tasks", {});
report.refused = await call(client, "create_task_card", {
  name: " ",
  assigned_agent: "worker",
  body: "b",
  complexity: "low",
});
report.wrongType = await call(client, "create_task_card", {
  name: "x",
  assigned_agent: "worker",
  body: "b",
  complexity: 3,
});
report.unknownTool = await call(client, "no_such_tool", {});
report.afterwards = (await client.listTools()).tools.length;
await finish(client, report);
