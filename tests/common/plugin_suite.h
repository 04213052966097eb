// A test suite that sends through the built plug-in to the local SNS endpoint: the endpoint,
// the proxy variable that leads libcurl to it and the loaded plug-in are started before the
// suite's first case and stopped after its last.
#ifndef SNSSMS_TESTS_COMMON_PLUGIN_SUITE_H
#define SNSSMS_TESTS_COMMON_PLUGIN_SUITE_H

#include <gtest/gtest.h>

#include <memory>

#include "common/plugin_host.h"
#include "support/endpoint.h"

namespace snssms::test {

class PluginSuite : public ::testing::Test {
 protected:
  // Suites whose endpoint needs other options define their own SetUpTestSuite calling this.
  static void startSuite(EndpointOptions options = {}) {
    endpoint_ = std::make_unique<LocalEndpoint>(std::move(options));
    proxy_ = std::make_unique<ProxyEnvironment>(endpoint_->proxyUrl());
    host_ = std::make_unique<PluginHost>();
  }
  static void SetUpTestSuite() { startSuite(); }
  static void TearDownTestSuite() {
    host_.reset();
    proxy_.reset();
    endpoint_.reset();
  }

  static IAWSsns* client() { return host_->client(); }
  static LocalEndpoint& endpoint() { return *endpoint_; }

 private:
  static inline std::unique_ptr<LocalEndpoint> endpoint_;
  static inline std::unique_ptr<ProxyEnvironment> proxy_;
  static inline std::unique_ptr<PluginHost> host_;
};

}  // namespace snssms::test

#endif  // SNSSMS_TESTS_COMMON_PLUGIN_SUITE_H
