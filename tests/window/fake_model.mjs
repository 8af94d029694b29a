// A loopback model service that speaks the OpenAI-compatible streaming protocol and the Anthropic
// Messages one: each streamed request to /v1/chat/completions or /v1/messages is answered with the
// next scripted reply as server-sent events of that protocol (text in chunks, or tool calls), and
// the request bodies are kept for the test to read, with the path each was sent to. A Messages
// request that does not ask for a stream (a connection test) is answered with a short message; it
// takes no scripted reply and is not kept. The OpenAI-compatible connection test's GET of the model
// list is answered with "fake-model", and the Authorization header it carried kept in `listed`.
//
//   const model = await startFakeModel([text("你好"), toolCall("c1", "read_file", { file_path: "a" })]);
//   await until("the stalled reply", () => model.stalled);  // after text("...", { stall: true })
//   ... model.url (OpenAI-compatible base) ... model.root (Anthropic base) ... model.requests ...
//   model.close();
//
// A scripted `failure(...)` (OpenAI-compatible) streams its text, then an error object, and ends.
// A `chosen((body, turn) => reply or nothing)` answers from the request itself, as long as it
// gives a reply.
//
// Requests that a route matches take their replies from the route's own script instead:
//   startFakeModel(turns, { routes: [{ match: (body) => isEvaluator(body), script: [text("Verdict: yes ...")] }] })
import http from "node:http";

// A reply that streams `content` in pieces of a few characters. A stalled reply (OpenAI-compatible) sends its pieces
// and then neither finishes nor closes: the turn hangs in the middle of its stream.
export function text(content, { pieceLength = 6, delayMs = 0, stall = false } = {}) {
  const pieces = [];
  for (let at = 0; at < content.length; at += pieceLength) pieces.push(content.slice(at, at + pieceLength));
  return { kind: "text", pieces, delayMs, stall };
}

// A reply that streams `before` (maybe nothing) in pieces and then breaks off with the service's
// error: the turn fails there, and what streamed before stays a partial answer.
export function failure(message, { before = "", pieceLength = 6 } = {}) {
  return { ...text(before, { pieceLength }), kind: "failure", message };
}

export function toolCall(id, name, args) {
  return { kind: "tool", id, name, args: JSON.stringify(args) };
}

// A reply made from the request it answers: `choose(body, turn)` gives the reply, and stays first
// in its script for the next request, or gives nothing and leaves the request to the script's
// next reply. `turn` counts the replies it gave, from 0: an agent that asks again until a result
// it waits for comes, and words each ask differently.
export function chosen(choose) {
  return { kind: "chosen", choose, given: 0 };
}

// The next reply of `queue` for the request `body`, taken from it unless a chosen one stays.
function nextReply(queue, body) {
  while (queue[0]?.kind === "chosen") {
    const reply = queue[0].choose(body, queue[0].given);
    if (reply) {
      queue[0].given += 1;
      return reply;
    }
    queue.shift();
  }
  return queue.shift();
}

function chunk(delta, finish = null) {
  return `data: ${JSON.stringify({
    id: "chatcmpl-fake",
    object: "chat.completion.chunk",
    model: "fake-model",
    choices: [{ index: 0, delta, finish_reason: finish }],
  })}\n\n`;
}

function event(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function streamOpenAi(response, reply) {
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
      if (reply.delayMs) await pause(reply.delayMs);
    }
    if (reply.stall) return "stalled";
    if (reply.kind === "failure") {
      response.end(`data: ${JSON.stringify({ error: { message: reply.message, type: "server_error" } })}\n\n`);
      return;
    }
    response.write(chunk({}, "stop"));
  }
  response.end("data: [DONE]\n\n");
}

async function streamAnthropic(response, reply, model) {
  response.write(event("message_start", { message: {
    id: "msg_fake", type: "message", role: "assistant", model, content: [], stop_reason: null,
    usage: { input_tokens: 12, output_tokens: 0 },
  } }));
  if (reply.kind === "tool") {
    response.write(event("content_block_start", { index: 0, content_block: { type: "tool_use", id: reply.id, name: reply.name, input: {} } }));
    response.write(event("content_block_delta", { index: 0, delta: { type: "input_json_delta", partial_json: reply.args } }));
  } else {
    response.write(event("content_block_start", { index: 0, content_block: { type: "text", text: "" } }));
    for (const piece of reply.pieces) {
      if (response.destroyed) return;
      response.write(event("content_block_delta", { index: 0, delta: { type: "text_delta", text: piece } }));
      if (reply.delayMs) await pause(reply.delayMs);
    }
  }
  response.write(event("content_block_stop", { index: 0 }));
  const stop = reply.kind === "tool" ? "tool_use" : "end_turn";
  response.write(event("message_delta", { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } }));
  response.end(event("message_stop", {}));
}

export async function startFakeModel(script, { routes = [] } = {}) {
  const replies = [...script];
  const routed = routes.map((route) => ({ match: route.match, replies: [...route.script] }));
  const requests = [];
  const paths = [];
  const listed = [];
  let stalled = false;
  const server = http.createServer((request, response) => {
    let body = "";
    request.on("data", (data) => (body += data));
    request.on("end", async () => {
      if (request.method === "GET" && request.url.endsWith("/models")) {
        listed.push(request.headers.authorization ?? "");
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ object: "list", data: [{ id: "fake-model", object: "model" }] }));
        return;
      }
      const openAi = request.url.endsWith("/chat/completions");
      const anthropic = request.url.endsWith("/v1/messages");
      if (request.method !== "POST" || !(openAi || anthropic)) {
        response.writeHead(404, { "Content-Type": "application/json" });
        response.end('{"error":{"message":"not found"}}');
        return;
      }
      const sent = JSON.parse(body);
      if (anthropic && sent.stream !== true) {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({
          id: "msg_fake", type: "message", role: "assistant", model: sent.model,
          content: [{ type: "text", text: "pong" }], stop_reason: "end_turn", usage: { input_tokens: 1, output_tokens: 1 },
        }));
        return;
      }
      requests.push(sent);
      paths.push(request.url);
      const queue = routed.find((route) => route.match(sent))?.replies ?? replies;
      const reply = nextReply(queue, sent) ?? text("好的。");
      response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      if (anthropic) await streamAnthropic(response, reply, sent.model);
      else if ((await streamOpenAi(response, reply)) === "stalled") stalled = true;
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    root: `http://127.0.0.1:${server.address().port}`,
    requests,
    paths,
    listed,
    get stalled() {
      return stalled;
    },
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}
