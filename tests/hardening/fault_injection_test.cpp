// Failures of libcurl calls that no server can cause, injected at link time (curl_faults.h):
// no transfer handle, a header line that cannot be added, an option whose refusal is judged.
// Each send answers its code, sends nothing, releases its handle and every list node, and the
// next send on the same object goes through to the local endpoint.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "client/sns.h"
#include "common/plugin_host.h"
#include "hardening/curl_faults.h"
#include "snssms/IAWSsns.h"
#include "support/endpoint.h"

namespace {

using snssms::test::curlFaultCounters;
using snssms::test::CurlFaultPlan;
using snssms::test::FdCapture;
using snssms::test::LocalEndpoint;
using snssms::test::ProxyEnvironment;
using snssms::test::ScopedCurlFaults;

const std::string kPhone = "+15555550100";

class FaultInjectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    endpoint_ = new LocalEndpoint();
    proxy_ = new ProxyEnvironment(endpoint_->proxyUrl());
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete endpoint_;
  }
  void SetUp() override {
    endpoint_->reset();
    ASSERT_EQ(sns_.setConfig(SnsConfig{snssms::test::kTestAccessKeyId,
                                       snssms::test::kTestSecretAccessKey, "", "us-west-2"}),
              0);
  }

  // Sends with the plan armed, counting connections from zero, and checks that the send released
  // what it took from libcurl.
  int sendWith(const CurlFaultPlan& plan) {
    endpoint_->reset();
    const auto before = curlFaultCounters();
    int result = 0;
    {
      ScopedCurlFaults faults(plan);
      FdCapture quiet(STDOUT_FILENO);
      result = sns_.sendSms(kPhone, "fault injection", "");
    }
    const auto after = curlFaultCounters();
    EXPECT_GE(after.injected, 1) << "the armed fault was not reached";
    EXPECT_EQ(after.liveHandles, before.liveHandles) << "a transfer handle leaked";
    EXPECT_EQ(after.liveListNodes, before.liveListNodes) << "header list nodes leaked";
    return result;
  }

  // The next send on the same object, with nothing armed, reaches the endpoint and succeeds.
  void expectNextSendWorks(const std::string& what) {
    endpoint_->reset();
    FdCapture quiet(STDOUT_FILENO);
    EXPECT_EQ(sns_.sendSms(kPhone, "after " + what, ""), snssms::kSuccess) << what;
    const auto messages = endpoint_->messages();
    ASSERT_EQ(messages.size(), 1u) << what;
    EXPECT_EQ(messages[0].message, "after " + what);
  }

  Sns sns_;
  static LocalEndpoint* endpoint_;
  static ProxyEnvironment* proxy_;
};
LocalEndpoint* FaultInjectionTest::endpoint_ = nullptr;
ProxyEnvironment* FaultInjectionTest::proxy_ = nullptr;

TEST_F(FaultInjectionTest, NoTransferHandleGives2) {
  CurlFaultPlan plan;
  plan.failInit = true;
  EXPECT_EQ(sendWith(plan), snssms::kNoTransferHandle);
  EXPECT_EQ(curlFaultCounters().appendCalls, 0);
  EXPECT_EQ(endpoint_->stats().connects, 0);
  EXPECT_EQ(sns_.getLastResponse(), "");
  expectNextSendWorks("no handle");
}

TEST_F(FaultInjectionTest, EachHeaderLineThatCannotBeAddedGives3AndFreesTheListSoFar) {
  for (int line = 1; line <= 4; ++line) {
    SCOPED_TRACE("header line " + std::to_string(line));
    CurlFaultPlan plan;
    plan.failAppendAt = line;
    EXPECT_EQ(sendWith(plan), snssms::kHeaderListFailed);
    const auto counters = curlFaultCounters();
    // The send stops at the failed line, and the lines before it were freed as one list.
    EXPECT_EQ(counters.appendCalls, line);
    if (line > 1) {
      EXPECT_NE(counters.lastAppendedList, nullptr);
      EXPECT_EQ(counters.lastFreedList, counters.lastAppendedList);
    }
    EXPECT_EQ(endpoint_->stats().connects, 0);
    expectNextSendWorks("header line " + std::to_string(line));
  }
}

struct RefusalCase {
  const char* what;
  CURLoption option;
  CURLcode code;
};

TEST_F(FaultInjectionTest, RefusedJudgedOptionsGive300PlusTheirCode) {
  const RefusalCase cases[] = {
      {"verbose, unknown option", CURLOPT_VERBOSE, CURLE_UNKNOWN_OPTION},
      {"url, malformed", CURLOPT_URL, CURLE_URL_MALFORMAT},
      {"url, out of memory", CURLOPT_URL, CURLE_OUT_OF_MEMORY},
      {"header list, bad argument", CURLOPT_HTTPHEADER, CURLE_BAD_FUNCTION_ARGUMENT},
      {"header list, out of memory", CURLOPT_HTTPHEADER, CURLE_OUT_OF_MEMORY},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    CurlFaultPlan plan;
    plan.refuse = true;
    plan.refuseOption = c.option;
    plan.refuseWith = c.code;
    EXPECT_EQ(sendWith(plan), snssms::kCurlErrorBase + c.code);
    const auto counters = curlFaultCounters();
    if (c.option == CURLOPT_HTTPHEADER) {
      // All four lines were added; the refused list was freed whole.
      EXPECT_EQ(counters.appendCalls, 4);
      EXPECT_EQ(counters.lastFreedList, counters.lastAppendedList);
    } else {
      EXPECT_EQ(counters.appendCalls, 0);
    }
    EXPECT_EQ(endpoint_->stats().connects, 0);
    expectNextSendWorks(c.what);
  }
}

TEST_F(FaultInjectionTest, RefusedUnjudgedOptionsGoUnnoticed) {
  // The send neither reports nor repairs these; without them the transfer still works.
  for (const CURLoption option : {CURLOPT_NOSIGNAL, CURLOPT_TIMEOUT}) {
    SCOPED_TRACE(option);
    CurlFaultPlan plan;
    plan.refuse = true;
    plan.refuseOption = option;
    plan.refuseWith = CURLE_UNKNOWN_OPTION;
    EXPECT_EQ(sendWith(plan), snssms::kSuccess);
    EXPECT_EQ(endpoint_->messages().size(), 1u);
  }
}

}  // namespace
