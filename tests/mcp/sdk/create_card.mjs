// ZUZ creates a task card.
// Arguments: the server's command line.  Role: zuz.
import { connect, call, finish } from "./client.mjs";

const { client } = await connect();
const tools = (await client.listTools()).tools.map((t) => t.name);
const created = await call(client, "create_task_card", {
  name: "Add the greeting",
  assigned_agent: "worker",
  body: "Write hello.txt holding one line: Hello.",
  complexity: "low",
});
await finish(client, { tools, created });
