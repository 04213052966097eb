/*
 * Keeps the host's configuration between calls and hands it with each message to the publish code,
 * along with lastResponse and a callback that turns a refused body into a result code.
 */
#include "client/sns.h"

#include <openssl/crypto.h>

#include <utility>

#include "client/service_error.h"
#include "publish/publish.h"

namespace {

// Overwrites a secret before its memory goes back to the heap.
void wipe(std::string& secret) {
  // A plain memset could be optimised away here, since the bytes are not read again;
  // OPENSSL_cleanse is not.
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  secret.clear();
}

}  // namespace

Sns::~Sns() {
  wipe(secretAccessKey);
}

std::string Sns::getLastResponse() {
  return lastResponse;
}

int Sns::unsupportedCall(std::string, std::string) {
  return snssms::kUnsupported;
}

int Sns::setConfig(SnsConfig config) {
  if (!config.region.empty()) region = std::move(config.region);
  accessKeyId = std::move(config.accessKeyId);
  // The old key is overwritten before the move, which may free its buffer or hand it over with the
  // bytes still in it.
  wipe(secretAccessKey);
  secretAccessKey = std::move(config.secretAccessKey);
  deliveryRoleArn = std::move(config.deliveryRoleArn);
  return snssms::kSuccess;
}

int Sns::mapServiceError(std::string body) const {
  return snssms::mapServiceErrorBody(body);
}

int Sns::sendSms(std::string phoneNumber, std::string message, std::string /*unused*/) {
  const snssms::publish::Credentials credentials{accessKeyId, secretAccessKey, deliveryRoleArn,
                                                 region};
  return snssms::publish::sendSms(
      credentials, phoneNumber, message, lastResponse,
      [this](const std::string& body) { return mapServiceError(body); });
}
