// A loopback model service that speaks the OpenAI-compatible streaming protocol: each request to
// /v1/chat/completions is answered with the next scripted reply as server-sent events (text in
// chunks, or tool calls), and the request bodies are kept for the test to read.
//
//   const model = await startFakeModel([text("你好"), toolCall("c1", "read_file", { file_path: "a" })]);
//   ... model.url ... model.requests ...
//   model.close();
//
// Requests that a route matches take their replies from the route's own script instead:
//   startFakeModel(turns, { routes: [{ match: (body) => isEvaluator(body), script: [text("Verdict: yes ...")] }] })
import http from "node:http";

// A reply that streams `content` in pieces of a few characters.
export function text(content, { pieceLength = 6, delayMs = 0 } = {}) {
  const pieces = [];
  for (let at = 0; at < content.length; at += pieceLength) pieces.push(content.slice(at, at + pieceLength));
  return { kind: "text", pieces, delayMs };
}

export function toolCall(id, name, args) {
  return { kind: "tool", id, name, args: JSON.stringify(args) };
}

function chunk(delta, finish = null) {
  return `data: ${JSON.stringify({
    id: "chatcmpl-fake",
    object: "chat.completion.chunk",
    model: "fake-model",
    choices: [{ index: 0, delta, finish_reason: finish }],
  })}\n\n`;
}

export async function startFakeModel(script, { routes = [] } = {}) {
  const replies = [...script];
  const routed = routes.map((route) => ({ match: route.match, replies: [...route.script] }));
  const requests = [];
  const server = http.createServer((request, response) => {
    let body = "";
    request.on("data", (data) => (body += data));
    request.on("end", async () => {
      if (request.method !== "POST" || !request.url.endsWith("/chat/completions")) {
        response.writeHead(404, { "Content-Type": "application/json" });
        response.end('{"error":{"message":"not found"}}');
        return;
      }
      const parsed = JSON.parse(body);
      requests.push(parsed);
      const queue = routed.find((route) => route.match(parsed))?.replies ?? replies;
      const reply = queue.shift() ?? text("好的。");
      response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      if (reply.kind === "tool") {
        response.write(chunk({ role: "assistant", content: null, tool_calls: [
          { index: 0, id: reply.id, type: "function", function: { name: reply.name, arguments: reply.args } },
        ] }));
        response.write(chunk({}, "tool_calls"));
      } else {
        response.write(chunk({ role: "assistant", content: "" }));
        for (const piece of reply.pieces) {
          if (response.destroyed) return;
          response.write(chunk({ content: piece }));
          if (reply.delayMs) await new Promise((resolve) => setTimeout(resolve, reply.delayMs));
        }
        response.write(chunk({}, "stop"));
      }
      response.end("data: [DONE]\n\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => server.close(),
  };
}
