// FakeCollector: the telemetry collector on 127.0.0.1 for the exporter's tests. It answers each
// batch with the next status it was given (one connection per batch) and checks a batch's
// signature the way the collector does, with the real `openssl` program computing the HMAC over
// the canonical text rebuilt from the request, independently of the code under test.
//
//   FakeCollector collector;
//   collector.answer(503, "busy");
//   collector.answer(204);
//   ... export to collector.url() ...
//   ASSERT_TRUE(collector.wait_for_batches(2));
//   EXPECT_EQ(collector.check_signature(collector.batches()[1], key_hex), "");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_http_server.h"

namespace kelvane::testing {

class FakeCollector {
 public:
  static constexpr std::string_view kEventsPath = "/api/v1/events";

  // The next batch is answered with `status` and `body`.
  void answer(int status, std::string_view body = "");
  // The events URL ("http://127.0.0.1:{port}/api/v1/events").
  [[nodiscard]] std::string url() const { return server_.url(kEventsPath); }
  [[nodiscard]] std::vector<RecordedRequest> batches() const { return server_.requests(); }
  [[nodiscard]] bool wait_for_batches(std::size_t count) const {
    return server_.wait_for_requests(count);
  }

  // Empty when `batch` carries the six signing headers and `X-Kelvane-Sign` is the HMAC-SHA256,
  // under the key of hexadecimal `key_hex`, of "POST", the request path, the time stamp, the
  // nonce, the key id, the device id and the SHA-256 of the body, one per line; otherwise what is
  // wrong. Fails with a clear message when `openssl` is not installed.
  [[nodiscard]] static std::string check_signature(const RecordedRequest& batch,
                                                   std::string_view key_hex);

  // The lower-case hexadecimal digest `openssl dgst` prints for `input`: SHA-256, or HMAC-SHA256
  // under `key_hex` when one is given. Empty when openssl is missing or fails.
  [[nodiscard]] static std::string openssl_digest(std::string_view input,
                                                  std::string_view key_hex = "");

 private:
  LoopbackHttpServer server_;
};

}  // namespace kelvane::testing
