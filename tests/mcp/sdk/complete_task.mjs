// A worker completes its task, then calls again as a confused agent might.
// Arguments: the server's command line.  Role: worker, with its task id.
import { connect, call, finish } from "./client.mjs";

const { client } = await connect();
const tools = (await client.listTools()).tools.map((t) => t.name);
const completed = await call(client, "complete_task", {
  changes_applied: "Added hello.txt.",
  notes: "Checked the file by hand.",
});
const again = await call(client, "complete_task", { changes_applied: "Again.", notes: "" });
await finish(client, { tools, completed, again });
