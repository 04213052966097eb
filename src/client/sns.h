// The client object behind IAWSsns: its configuration and the last refused answer.
#ifndef SNSSMS_CLIENT_SNS_H
#define SNSSMS_CLIENT_SNS_H

#include <string>

#include "snssms/IAWSsns.h"

class Sns final : public IAWSsns {
 public:
  Sns() = default;
  ~Sns() override;
  Sns(const Sns&) = delete;
  Sns& operator=(const Sns&) = delete;

  std::string getLastResponse() override;
  int unsupportedCall(std::string first, std::string second) override;
  int sendSms(std::string phoneNumber, std::string message, std::string unused) override;
  int setConfig(SnsConfig config) override;

  // Returns the result code for the body of a refused answer: 701 to 720, or 900 when the
  // body holds no usable error document.
  [[nodiscard]] int mapServiceError(std::string body) const;

  // Read access to the configuration, for the send and for tests.
  const std::string& configuredRegion() const { return region; }
  const std::string& configuredRoleArn() const { return deliveryRoleArn; }
  const std::string& configuredAccessKeyId() const { return accessKeyId; }
  const std::string& configuredSecretAccessKey() const { return secretAccessKey; }

 private:
  std::string region = "us-west-2";
  std::string deliveryRoleArn;
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string lastResponse;
};

#endif  // SNSSMS_CLIENT_SNS_H
