// The plug-in as a host sees it: found by its plain entry name, one object, destroyed and
// unmapped when the library is unloaded, and a fresh object after a reload.
#include <gtest/gtest.h>
#include <malloc.h>
#include <valgrind/valgrind.h>

#include <string>
#include <thread>
#include <vector>

#include "common/plugin_host.h"
#include "support/endpoint.h"

#ifndef SNSSMS_SANITIZED
#define SNSSMS_SANITIZED 0
#endif

namespace {

using snssms::test::FdCapture;
using snssms::test::isMapped;
using snssms::test::LocalEndpoint;
using snssms::test::PluginHost;
using snssms::test::ProxyEnvironment;

SnsConfig testConfig(std::string region = "") {
  return SnsConfig{snssms::test::kTestAccessKeyId, snssms::test::kTestSecretAccessKey, "", region};
}

TEST(HostTest, OneObjectDrivenThroughTheInterface) {
  PluginHost host;
  IAWSsns* first = host.client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(host.client(), first);
  EXPECT_EQ(first->unsupportedCall("", ""), snssms::kUnsupported);
  EXPECT_EQ(first->getLastResponse(), "");
  EXPECT_EQ(first->setConfig(SnsConfig{}), snssms::kSuccess);
  EXPECT_EQ(first->sendSms("+15550100", "hello", ""), snssms::kMissingCredentials);
  EXPECT_EQ(first->getLastResponse(), "");
}

TEST(HostTest, UnloadDestroysTheObjectAndReloadServesAFreshOne) {
  const std::string path = snssms::test::pluginPath();
  ASSERT_FALSE(isMapped(path));
  LocalEndpoint endpoint;
  ProxyEnvironment proxy(endpoint.proxyUrl());

  // A refused send leaves a large body in the object; unloading must give its memory back.
  const std::string body(512 * 1024, 'x');
  endpoint.addFault("mode=raw&data=" +
                    snssms::test::base64("HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body));
  {
    PluginHost host;
    ASSERT_TRUE(isMapped(path));
    IAWSsns* client = host.client();
    ASSERT_EQ(client->setConfig(testConfig("eu-west-1")), snssms::kSuccess);
    {
      FdCapture quiet(STDOUT_FILENO);
      EXPECT_EQ(client->sendSms("+15550100", "first", ""), snssms::kNoErrorDocument);
    }
    EXPECT_EQ(client->getLastResponse(), body);
    const std::size_t inUse = mallinfo2().uordblks;
    ASSERT_EQ(host.unload(), 0);
    EXPECT_FALSE(isMapped(path));
    // valgrind and the sanitizers bring heaps of their own that malloc statistics do not see;
    // there their leak checks stand in for this one.
    if (!RUNNING_ON_VALGRIND && !SNSSMS_SANITIZED) {
      EXPECT_GE(inUse - mallinfo2().uordblks, body.size());
    }
  }

  PluginHost reloaded;
  IAWSsns* client = reloaded.client();
  EXPECT_EQ(client->getLastResponse(), "");
  ASSERT_EQ(client->setConfig(testConfig()), snssms::kSuccess);
  {
    FdCapture quiet(STDOUT_FILENO);
    EXPECT_EQ(client->sendSms("+15550100", "second", ""), snssms::kSuccess);
  }
  const auto messages = endpoint.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].region, "us-west-2");
  EXPECT_EQ(messages[0].message, "second");
}

TEST(HostTest, ConcurrentFirstCallsGetTheOneObject) {
  PluginHost host;
  std::vector<IAWSsns*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (IAWSsns*& slot : seen) threads.emplace_back([&host, &slot] { slot = host.client(); });
  for (std::thread& thread : threads) thread.join();
  for (IAWSsns* client : seen) EXPECT_EQ(client, seen[0]);
  EXPECT_EQ(seen[0]->unsupportedCall("a", "b"), snssms::kUnsupported);
}

TEST(HostTest, LoadAndUnloadWithoutUseLeavesNothingMapped) {
  const std::string path = snssms::test::pluginPath();
  for (int round = 0; round < 3; ++round) {
    PluginHost host;
    ASSERT_EQ(host.unload(), 0);
    EXPECT_FALSE(isMapped(path));
  }
}

}  // namespace
