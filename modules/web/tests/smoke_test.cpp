/*
 * Two quick checks that the test harness works: the HTTP transport fetches a JSON document from an
 * in-process loopback server, and the built binary starts and exits normally.
 */
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "net.hpp"
#include "subprocess.hpp"

TEST(Smoke, TransportReachesLoopbackServer) {
  webtest::LoopbackServer server(webtest::always({200, {}, "{\"a\":1}"}));
  web::HttpTransport t(5);
  auto doc = web::http_get_json(t, "x", server.base() + "/p?q=1", {}, {});
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ((*doc)["a"], 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/p?q=1");
}

TEST(Smoke, BinaryRuns) {
  // With only PATH set, --describe must exit 0 and write nothing to standard error.
  auto r = webtest::run_program(TOLVAN_WEB_BINARY, {"--describe"}, {webtest::base_env("")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}
