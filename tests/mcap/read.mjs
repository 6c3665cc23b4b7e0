// Reads an MCAP file back with @mcap/core, a reader written elsewhere: every message through
// the indexed reader (its summary, chunk indexes and CRCs) and through the streaming one, and
// prints what it found as one JSON line.
//     node tests/mcap/read.mjs FILE MODULES    (MODULES: a node_modules with @mcap/core and fzstd)
import { createRequire } from "node:module";
import { open, readFile } from "node:fs/promises";

const require = createRequire(process.argv[3].replace(/\/?$/, "/"));
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const { decompress } = require("fzstd");
const path = process.argv[2];
const handle = await open(path, "r");
const size = (await handle.stat()).size;
const readable = {
  size: async () => BigInt(size),
  read: async (offset, length) => {
    const buffer = new Uint8Array(Number(length));
    await handle.read(buffer, 0, Number(length), Number(offset));
    return buffer;
  },
};
const decompressHandlers = { zstd: (data, size) => decompress(data, new Uint8Array(Number(size))) };
const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
const topics = {};
const schemas = {};
for (const [id, c] of reader.channelsById) {
  topics[c.topic] = 0;
  schemas[c.topic] = reader.schemasById.get(c.schemaId).name;
}
let last = -1n, parsed = 0;
for await (const m of reader.readMessages()) {
  const c = reader.channelsById.get(m.channelId);
  topics[c.topic] += 1;
  if (m.logTime < last) throw new Error("messages out of time order");
  last = m.logTime;
  JSON.parse(new TextDecoder().decode(m.data));
  parsed += 1;
}
// The stream reader checks the data section's records and CRCs on its own.
const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
stream.append(await readFile(path));
let streamed = 0;
for (let r; (r = stream.nextRecord()); )
  if (r.type === "Message") streamed += 1;
await handle.close();
console.log(JSON.stringify({ topics, schemas, parsed, streamed, messages: Number(reader.statistics.messageCount) }));
