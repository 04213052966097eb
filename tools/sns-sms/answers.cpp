#include "answers.h"

#include <tinyxml2.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace snssms::cli {
namespace {

constexpr const char kBodyMarker[] = "response----->";

// Returns the element's name without a namespace prefix.
const char* localName(const tinyxml2::XMLElement* element) {
  const char* name = element->Name();
  const char* colon = std::strrchr(name, ':');
  return colon == nullptr ? name : colon + 1;
}

// Returns the first element named name in document order below parent, or null.
const tinyxml2::XMLElement* findElement(const tinyxml2::XMLNode* parent, const char* name) {
  for (const tinyxml2::XMLElement* child = parent->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (std::strcmp(localName(child), name) == 0) return child;
    if (const tinyxml2::XMLElement* below = findElement(child, name)) return below;
  }
  return nullptr;
}

std::string textOf(const tinyxml2::XMLNode* parent, const char* name) {
  if (parent == nullptr) return std::string();
  const tinyxml2::XMLElement* element = findElement(parent, name);
  if (element == nullptr || element->GetText() == nullptr) return std::string();
  return element->GetText();
}

}  // namespace

std::string lastPrintedBody(const std::string& capturedOutput) {
  const std::size_t marker = capturedOutput.rfind(kBodyMarker);
  if (marker == std::string::npos) return std::string();
  std::string body = capturedOutput.substr(marker + sizeof kBodyMarker - 1);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

ServiceAnswer parseAnswer(const std::string& body) {
  ServiceAnswer answer;
  tinyxml2::XMLDocument document;
  if (body.empty() || document.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
    return answer;
  }
  answer.messageId = textOf(&document, "MessageId");
  answer.requestId = textOf(&document, "RequestId");
  const tinyxml2::XMLElement* error = findElement(&document, "Error");
  answer.errorCode = textOf(error, "Code");
  answer.errorMessage = textOf(error, "Message");
  return answer;
}

int lastTracedStatus(const std::string& trace) {
  // libcurl's verbose trace shows each received header line as "< " followed by the line.
  // Behind a proxy, the proxy's answer to CONNECT comes first; only what follows the
  // established tunnel is the service's.
  std::size_t position = 0;
  for (const char* marker : {"CONNECT phase completed", "CONNECT tunnel established"}) {
    const std::size_t found = trace.rfind(marker);
    if (found != std::string::npos && found > position) position = found;
  }
  int status = 0;
  while ((position = trace.find("< HTTP/", position)) != std::string::npos) {
    if (position == 0 || trace[position - 1] == '\n') {
      const std::size_t blank = trace.find(' ', position + 2);
      if (blank != std::string::npos && blank + 3 < trace.size() &&
          std::isdigit(static_cast<unsigned char>(trace[blank + 1]))) {
        status = std::atoi(trace.c_str() + blank + 1);
      }
    }
    position += 7;
  }
  return status;
}

}  // namespace snssms::cli
