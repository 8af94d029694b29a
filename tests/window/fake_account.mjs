// A loopback stand-in for the account service and the Sorbel model service of the test
// deployment, speaking their wire protocol: the {"code","msg","data"} envelope of the account
// endpoints, the browser login's completion poll and the token refresh under /v1/ruroz, and the
// OpenAI-compatible model lists under /v1 and /coding/v1.
//
// A login stays "WAITING" until the test calls `completeLogin()`, as a user signing in in the
// browser would; after `expireLogin()` every request with the login token and every refresh is
// answered 401, as the service does for a login it no longer accepts. A key beginning with
// `kRejectedKeyPrefix` is refused by the model list; the public model catalogue lists two models.
//
//   const service = await startFakeAccount();
//   env.KELVANE_SORBEL_TEST_ORIGIN = service.origin;
//   service.completeLogin();
import http from "node:http";

const kToken = "jwt-window-test";
const kFreeKey = "sk-free-window-test-0001";

const envelope = (data) => JSON.stringify({ code: 200, msg: "ok", data });

const models = {
  object: "list",
  data: [
    { id: "glm-4.6", object: "model", display_name: "GLM 4.6", contextLen: 200000, type: "chat" },
    { id: "deepseek-v3.2", object: "model", display_name: "DeepSeek V3.2", type: "chat" },
    { id: "bge-m3", object: "model", display_name: "BGE M3", type: "embedding" },
  ],
};

// A key the model service refuses, as it does a revoked one.
export const kRejectedKeyPrefix = "sk-rejected-";

// The public model catalogue.
const catalogue = [
  { id: "glm-4.6", type: "model", name: "GLM 4.6", desc: "通用对话模型", ext: { tags: ["对话", "代码"], contextLen: 200000, mf: "Zhipu" } },
  { id: "bge-m3", type: "model-embedding", name: "BGE M3", desc: "向量模型", ext: { tags: ["向量"] } },
];

// What each account endpoint answers (the data of the envelope).
const accountData = {
  "GET /v1/ruroz/coding_plan/overview": {
    goodsName: "Coding Plan Lite",
    showPlanTier: "Lite",
    periodEnd: "2027-01-31",
    supportModels: ["glm-4.6", "deepseek-v3.2"],
    buckets: [{ quotaCode: "5h", usagePercent: 25, endTime: "2026-12-20 03:00:00" }],
  },
  "GET /v1/ruroz/coding_plan/subscriptions": {
    pageNum: 1,
    pageSize: 20,
    total: 1,
    pageCount: 1,
    content: [{ id: 7, goodsName: "Coding Plan Lite", planTier: "lite", active: true, statusText: "生效中", status: 1 }],
  },
  "GET /v1/user/wallet": { total: 88.5 },
  "GET /v1/plan/overview": {
    periodEnd: "2027-02-01",
    subscriptions: [{ planKind: "main", showPlanTier: "Token Pro" }],
    buckets: [{ quotaCode: "monthly", used: 100, quotaLimit: 1000, remainingCredits: 900, endTime: "2027-02-01" }],
  },
  "GET /v1/team/mine": null,
  "GET /v1/team/member_dashboard": null,
  "POST /v1/resource/pagekey/api_key/self": {
    pageNum: 1,
    pageCount: 1,
    content: [
      {
        id: "sk-personal-window-test-9876",
        name: "我的余额密钥",
        createdTime: "2026-12-01 10:00:00",
        dataStatus: 0,
        ext: { sdkKeyStatus: "active", allowCodingPlan: "n", allowTokenPlan: "y", allowBalance: "y" },
      },
    ],
  },
};

export async function startFakeAccount() {
  const requests = [];
  let loginDone = false;
  let expired = false;
  let failure = null;
  const server = http.createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      const url = new URL(request.url, "http://127.0.0.1");
      const route = `${request.method} ${url.pathname}`;
      requests.push(route);
      const answer = (status, body) => {
        response.writeHead(status, { "Content-Type": "application/json" });
        response.end(body);
      };
      if (request.method === "GET" && (url.pathname === "/v1/models" || url.pathname === "/coding/v1/models")) {
        if ((request.headers.authorization ?? "").startsWith(`Bearer ${kRejectedKeyPrefix}`)) {
          return answer(401, JSON.stringify({ error: { message: "Invalid API key", type: "invalid_request_error" } }));
        }
        return answer(200, JSON.stringify(models));
      }
      if (route === "GET /v1/open/model/model_list") return answer(200, envelope(catalogue));
      if (request.method === "POST" && /^\/v1\/ruroz\/session\/[^/]+\/complete$/.test(url.pathname)) {
        if (!loginDone) return answer(200, envelope({ status: "WAITING" }));
        return answer(
          200,
          envelope({
            status: "SUCCESS",
            token: kToken,
            username: "ada",
            nickname: "Ada 测试",
            tokenExpiresAt: Date.now() + 24 * 3600 * 1000,
            apiKey: kFreeKey,
          }),
        );
      }
      const bearer = request.headers.authorization === `Bearer ${kToken}`;
      if (route === "POST /v1/ruroz/auth/token/refresh") {
        return answer(401, '{"code":401,"msg":"unauthorized"}');
      }
      if (route in accountData) {
        if (failure === "drop") return request.socket.destroy();
        if (failure === "malformed") return answer(200, '{"code":200,"data":');
        if (failure !== null) return answer(failure, "<html>busy</html>");
        if (expired || !bearer) return answer(401, '{"code":401,"msg":"unauthorized"}');
        return answer(200, envelope(accountData[route]));
      }
      answer(404, '{"code":404,"msg":"not found"}');
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    polls: () => requests.filter((r) => r.endsWith("/complete")).length,
    completeLogin: () => (loginDone = true),
    expireLogin: () => (expired = true),
    // The account endpoints fail from now on: an HTTP status answered with an HTML page,
    // "malformed" for a cut-off JSON body, "drop" for a connection closed without an answer;
    // null answers again.
    failWith: (mode) => (failure = mode),
    close: () => server.close(),
  };
}
