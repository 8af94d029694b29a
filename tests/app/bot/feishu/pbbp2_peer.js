// The protobufjs side of the frame tests: reads JSON lines on standard input and writes one line
// per input line. "encode {frame}" writes the frame's bytes in base64; "decode {base64}" writes
// the frame as JSON (payload in base64, uint64 fields as decimal text).
// Usage: node pbbp2_peer.js <protobufjs node_modules> <pbbp2.proto>
"use strict";
const path = require("path");
const protobuf = require(path.join(process.argv[2], "protobufjs"));
const root = new protobuf.Root().loadSync(process.argv[3], {keepCase : true});
const Frame = root.lookupType("pbbp2.Frame");

const lines = require("fs").readFileSync(0, "utf8").split("\n").filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const request = JSON.parse(line);
  if (request.op === "encode") {
    const frame = {...request.frame};
    if (frame.payload !== undefined) frame.payload = Buffer.from(frame.payload, "base64");
    out.push(Buffer.from(Frame.encode(Frame.fromObject(frame)).finish()).toString("base64"));
  } else {
    const decoded = Frame.decode(Buffer.from(request.bytes, "base64"));
    out.push(JSON.stringify(
        Frame.toObject(decoded, {longs : String, bytes : String, defaults : false})));
  }
}
process.stdout.write(out.join("\n") + "\n");
