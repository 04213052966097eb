/*
 * Carries out a send from options to exit status: it gathers numbers and message, resolves the
 * settings, loads and configures the plug-in, then sends to one number after another. Each send
 * yields a SendReport, which becomes a line or JSON object on standard output, with explanations
 * of failures on standard error. Inputs are read before the working directory may change for the
 * CA bundle, and the output capture exists before the progress bar and the Ctrl-C handler, which
 * write to the descriptor it provides. The signal handler shares a flag with the send loop, which
 * looks at it between messages.
 */
#include "send_command.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "answers.h"
#include "aws_config.h"
#include "capture.h"
#include "inputs.h"
#include "plugin.h"
#include "report.h"
#include "result_codes.h"
#include "snssms/IAWSsns.h"

namespace snssms::cli {
namespace {

void complain(const std::string& message) {
  std::fprintf(stderr, "sns-sms: %s\n", message.c_str());
}

// Ctrl-C during a send: the first one lets the current message finish and stops there, the
// second one ends the process at once.
volatile std::sig_atomic_t interrupted = 0;
// Set before the handler is installed. The notice goes to the original standard error, because a
// send runs with the plug-in's output captured.
int interruptNoticeFd = STDERR_FILENO;

// Limited to calls that a signal handler may make, hence write() with a fixed text instead of
// complain().
extern "C" void onInterrupt(int signal) {
  if (interrupted != 0) {
    std::signal(signal, SIG_DFL);
    // SIGINT is blocked while its handler runs, so the raised signal takes effect when the handler
    // returns, now with the default action.
    std::raise(signal);
    return;
  }
  interrupted = 1;
  const char notice[] =
      "\nsns-sms: interrupted: finishing the current message, then stopping (Ctrl-C again to "
      "quit at once)\n";
  ssize_t ignored = write(interruptNoticeFd, notice, sizeof notice - 1);
  (void)ignored;
}

// Keeps the Ctrl-C handler in place for its own lifetime and puts the earlier action back
// afterwards.
class InterruptHandler {
 public:
  explicit InterruptHandler(int noticeFd) {
    interruptNoticeFd = noticeFd;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Lets system calls that support it resume after the signal, so the first Ctrl-C does not
    // break off the message under way.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptHandler() { sigaction(SIGINT, &previous_, nullptr); }
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  struct sigaction previous_ {};
};

// The plug-in trusts the file cacert.pem of the current directory. To make it trust another
// bundle, the sends run in a private directory whose cacert.pem links to that bundle.
class CaDirectory {
 public:
  CaDirectory() = default;
  ~CaDirectory() { leave(); }
  CaDirectory(const CaDirectory&) = delete;
  CaDirectory& operator=(const CaDirectory&) = delete;

  // Returns an empty text, or what went wrong.
  std::string enter(const std::string& bundle) {
    char resolved[PATH_MAX];
    // Made absolute while the original directory is still current; a relative path in the link
    // would be looked up from the private directory.
    if (realpath(bundle.c_str(), resolved) == nullptr) {
      return "cannot resolve " + bundle + ": " + std::strerror(errno);
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sns-sms-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      return "cannot create a directory in " + pattern + ": " + std::strerror(errno);
    }
    // Recorded before the steps that can fail, so that leave() can undo whatever part was done.
    directory_ = pattern;
    link_ = directory_ + "/cacert.pem";
    saved_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (symlink(resolved, link_.c_str()) != 0 || saved_ < 0 || chdir(directory_.c_str()) != 0) {
      // Built first, because the calls in leave() may overwrite errno.
      const std::string problem = "cannot prepare " + link_ + ": " + std::strerror(errno);
      leave();
      return problem;
    }
    return std::string();
  }

 private:
  // Undoes enter() and may run twice, as after a failed enter() and again in the destructor: the
  // cleared fields leave the second run nothing to do. The link has to go before the directory,
  // since rmdir() removes only an empty one.
  void leave() {
    if (saved_ >= 0) {
      if (fchdir(saved_) != 0) complain("cannot return to the original directory");
      close(saved_);
      saved_ = -1;
    }
    if (!link_.empty()) unlink(link_.c_str());
    if (!directory_.empty()) rmdir(directory_.c_str());
    link_.clear();
    directory_.clear();
  }

  std::string directory_;
  std::string link_;
  int saved_ = -1;
};

// Everything the tool learned about one send.
struct SendReport {
  std::string number;
  int code = 0;
  ResultInfo info;
  ServiceAnswer answer;
  int httpStatus = 0;
  std::string refusedBody;
};

// kConfiguration shares the word of kFailed; the result's name and code still tell the two apart.
const char* statusWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAccepted:
      return "accepted";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kConfiguration:
      break;
    case Outcome::kFailed:
      break;
  }
  return "failed";
}

// Without a line end, find_first_of() gives npos and the whole text is taken. The limit counts
// bytes and leaves out the dots, so 200 gives at most 203 bytes.
std::string firstLine(const std::string& text, std::size_t limit) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  if (line.size() > limit) line = line.substr(0, limit) + "...";
  return line;
}

// The service's error code and message for the familiar one-line refusal.
std::pair<std::string, std::string> refusalTexts(const SendReport& report) {
  std::string code = report.answer.errorCode;
  // Without an error code in the answer the HTTP status stands in, so status 403 shows as "403"; 0
  // means that no status is known.
  if (code.empty()) code = report.httpStatus != 0 ? std::to_string(report.httpStatus) : "Unknown";
  std::string message = report.answer.errorMessage;
  if (message.empty()) {
    message = report.refusedBody.empty()
                  ? std::string("Unknown")
                  : "the answer held no error document: " + firstLine(report.refusedBody, 200);
  }
  return {code, message};
}

std::string resultLine(const SendReport& report) {
  char number[64];
  // Pads to 16 characters, the length of the longest E.164 number with its plus sign, so the
  // columns line up. A longer text, possible with --no-validate, is cut at 63 characters.
  std::snprintf(number, sizeof number, "%-16s", report.number.c_str());
  std::string line = std::string(number) + "  ";
  if (report.info.outcome == Outcome::kAccepted) {
    return line + "OK  " + (report.answer.messageId.empty() ? "-" : report.answer.messageId);
  }
  line += report.info.name + " (" + std::to_string(report.code) + ")  ";
  if (report.info.outcome == Outcome::kRefused) {
    const auto [code, message] = refusalTexts(report);
    return line + code + ": " + message;
  }
  return line + report.info.meaning;
}

// Empty answer fields become null instead of being left out, so every object has the same keys.
std::string resultJson(const SendReport& report) {
  JsonObject object;
  object.add("phone_number", report.number)
      .add("status", statusWord(report.info.outcome))
      .add("result_code", static_cast<long>(report.code))
      .add("result_name", report.info.name)
      .add("meaning", report.info.meaning)
      .addOptional("message_id", report.answer.messageId)
      .addOptional("request_id", report.answer.requestId)
      .addOptional("error_code", report.answer.errorCode)
      .addOptional("error_message", report.answer.errorMessage)
      .addOptional("http_status", static_cast<long>(report.httpStatus));
  return object.text();
}

// Meant for codes that are not refusals: 307 less the base of 300 gives 7, could not connect.
// Codes below the base come out negative and get the general hint at the end.
std::string failureHint(int code, const Settings& settings) {
  switch (code - kCurlErrorBase) {
    case 5:  // could not resolve the proxy
    case 7:  // could not connect
      return "check the network connection and any proxy setting (https_proxy)";
    case 6:  // could not resolve the host
      return "check the region name (" + settings.region + ") and the network's name service";
    case 28:  // timed out, every attempt
      return "the service did not answer within 20 s, four times in a row; check the network "
             "and try again later";
    case 35:  // TLS handshake
    case 58:  // client certificate
    case 60:  // peer certificate not verified
    case 77:  // CA bundle unreadable
    case 83:  // issuer check
      return "the service's certificate could not be verified with the CA bundle (" +
             (settings.caBundle.empty() ? std::string("cacert.pem in the current directory")
                                        : settings.caBundle) +
             "); check --ca-bundle or AWS_CA_BUNDLE";
    default:
      break;
  }
  return "run again with --trace to see the plug-in's and libcurl's diagnostics";
}

void writeTrace(const std::string& number, const std::string& output, const std::string& error) {
  std::fprintf(stderr, "--- plug-in diagnostics for %s: standard output ---\n%s", number.c_str(),
               output.c_str());
  if (!output.empty() && output.back() != '\n') std::fputc('\n', stderr);
  std::fprintf(stderr, "--- plug-in diagnostics for %s: standard error ---\n%s", number.c_str(),
               error.c_str());
  if (!error.empty() && error.back() != '\n') std::fputc('\n', stderr);
  std::fprintf(stderr, "--- end of diagnostics for %s ---\n", number.c_str());
}

// Sends to one number and gathers what the plug-in left behind.
SendReport sendOne(IAWSsns& client, OutputCapture& capture, const std::string& number,
                   const std::string& message, bool trace) {
  SendReport report;
  report.number = number;
  // The client may still hold the answer to an earlier send, so the texts before and after are
  // compared to tell whether this send left a new one.
  const std::string before = client.getLastResponse();
  capture.begin();
  report.code = client.sendSms(number, message, std::string());
  capture.end();
  const std::string output = capture.capturedOutput();
  const std::string error = capture.capturedError();
  report.httpStatus = lastTracedStatus(error);
  const std::string after = client.getLastResponse();
  // From 301 to 399 the code may be libcurl's or an HTTP status; an answer the plug-in judged
  // a failure leaves its body behind and its status line in libcurl's trace.
  const bool isHttpStatus = report.code == report.httpStatus || after != before;
  report.info = describeResult(report.code, isHttpStatus);
  // The answer to an accepted message is taken from the plug-in's printed output, that of a
  // refusal from getLastResponse(). After any other failure it stays empty.
  if (report.info.outcome == Outcome::kAccepted) {
    report.answer = parseAnswer(lastPrintedBody(output));
  } else if (report.info.outcome == Outcome::kRefused) {
    report.refusedBody = after;
    report.answer = parseAnswer(after);
  }
  if (trace) writeTrace(number, output, error);
  return report;
}

// Writes to standard error, so that standard output keeps one entry per recipient for scripts to
// read. An accepted message adds nothing here.
void reportProblems(const SendReport& report, const Settings& settings) {
  if (report.info.outcome == Outcome::kRefused) {
    const auto [code, message] = refusalTexts(report);
    std::fprintf(stderr, "An error occurred (%s) when calling the Publish operation: %s\n",
                 code.c_str(), message.c_str());
    std::fprintf(stderr, "sns-sms: %s: result %d (%s): %s\n", report.number.c_str(), report.code,
                 report.info.name.c_str(), report.info.meaning.c_str());
  } else if (report.info.outcome != Outcome::kAccepted) {
    std::fprintf(stderr, "sns-sms: %s: not sent: result %d (%s): %s; %s\n", report.number.c_str(),
                 report.code, report.info.name.c_str(), report.info.meaning.c_str(),
                 failureHint(report.code, settings).c_str());
  }
}

// Collects the numbers; returns an exit status other than kExitOk when they are not usable.
int gatherRecipients(const SendOptions& options, std::vector<std::string>& numbers) {
  std::vector<std::string> given = options.to;
  if (!options.recipientsFile.empty()) {
    const std::string problem = readRecipientsFile(options.recipientsFile, given);
    if (!problem.empty()) {
      complain(problem + "; check the file given to --recipients");
      return kExitUsage;
    }
  }
  if (given.empty()) {
    complain(options.recipientsFile.empty()
                 ? "no recipient: give --to NUMBER (repeatable) or --recipients FILE"
                 : "no recipient: " + options.recipientsFile + " holds no number");
    return kExitUsage;
  }
  bool bad = false;
  std::set<std::string> seen;
  // Goes through the whole list before giving up, so one run names every unusable number. The
  // output vector may be partly filled by then and counts only when kExitOk is returned.
  for (const std::string& number : given) {
    if (number.empty() || number.find('\0') != std::string::npos) {
      complain("an empty phone number, or one with a NUL byte, cannot be sent");
      bad = true;
    } else if (!options.noValidate && !isE164(number)) {
      complain("\"" + number +
               "\" is not an E.164 phone number (a plus sign, the country code and the "
               "subscriber number, at most 15 digits, for example +4915112345678); fix it, "
               "or pass --no-validate to send it as it is");
      bad = true;
    } else if (!seen.insert(number).second) {
      // A repeat is dropped with a notice but is no error. The first occurrence keeps its place,
      // since the set serves for lookup only.
      complain("skipping the repeated number " + number);
    } else {
      numbers.push_back(number);
    }
  }
  return bad ? kExitUsage : kExitOk;
}

int gatherMessage(const SendOptions& options, std::string& message) {
  // Goes by the flag and not by the text, so an explicitly empty --message ends in the error below
  // instead of a wait for standard input.
  if (options.messageGiven) {
    message = options.message;
  } else {
    const std::string path = options.messageFile.empty() ? "-" : options.messageFile;
    if (path == "-" && isatty(STDIN_FILENO)) {
      complain("reading the message from standard input; end it with Ctrl-D");
    }
    const std::string problem = readWholeFile(path, message);
    if (!problem.empty()) {
      complain(problem + (path == "-" ? "" : "; check the file given to --message-file"));
      return kExitUsage;
    }
    // Applies to a file or standard input; text given with --message is kept as it is.
    trimTrailingLineEnds(message);
  }
  if (message.empty()) {
    complain(
        "the message is empty: give --message TEXT, --message-file FILE or the text on "
        "standard input");
    return kExitUsage;
  }
  if (message.find('\0') != std::string::npos) {
    complain("the message holds a NUL byte, where the plug-in would cut it off; remove it");
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace

int runSend(const SendOptions& options) {
  std::vector<std::string> numbers;
  if (const int status = gatherRecipients(options, numbers); status != kExitOk) return status;
  std::string message;
  if (const int status = gatherMessage(options, message); status != kExitOk) return status;

  Settings settings;
  if (auto problem =
          resolveSettings({options.region, options.profile, options.caBundle}, settings)) {
    complain(problem->message);
    return problem->usage ? kExitUsage : kExitConfiguration;
  }

  Plugin plugin;
  if (const std::string problem = plugin.load(options.library); !problem.empty()) {
    complain(problem);
    return kExitConfiguration;
  }
  if (options.trace) {
    std::fprintf(stderr,
                 "sns-sms: plug-in %s\nsns-sms: credentials from %s\nsns-sms: region %s from "
                 "%s\nsns-sms: CA bundle %s (%s)\n",
                 plugin.path().c_str(), settings.credentialSource.c_str(), settings.region.c_str(),
                 settings.regionSource.c_str(),
                 settings.caBundle.empty() ? "cacert.pem" : settings.caBundle.c_str(),
                 settings.caBundleSource.c_str());
  }

  IAWSsns& client = *plugin.client();
  client.setConfig(
      SnsConfig{settings.accessKeyId, settings.secretAccessKey, options.role, settings.region});

  // Placed after loading and configuring, so a dry run also reports unresolved settings or a
  // plug-in that does not load, yet ends before anything is sent.
  if (options.dryRun) {
    for (const std::string& number : numbers) {
      if (options.json) {
        JsonObject object;
        object.add("phone_number", number).add("status", "dry_run").add("region", settings.region);
        std::printf("%s\n", object.text().c_str());
      } else {
        std::printf("%-16s  DRY-RUN  not sent (region %s)\n", number.c_str(),
                    settings.region.c_str());
      }
    }
    return kExitOk;
  }

  CaDirectory caDirectory;
  if (!settings.caBundle.empty()) {
    if (const std::string problem = caDirectory.enter(settings.caBundle); !problem.empty()) {
      complain(problem);
      return kExitFailed;
    }
  }

  std::unique_ptr<OutputCapture> capture;
  try {
    capture = std::make_unique<OutputCapture>();
  } catch (const std::runtime_error& error) {
    complain(std::string("cannot capture the plug-in's output: ") + error.what());
    return kExitFailed;
  }
  const int terminal = capture->originalError();
  std::unique_ptr<ProgressBar> bar;
  // The check looks at the original standard error, which is where the bar is drawn. A single
  // message gets no bar.
  if (numbers.size() > 1 && !options.noProgress && isatty(terminal)) {
    bar = std::make_unique<ProgressBar>(terminal, numbers.size());
  }
  InterruptHandler interruptHandler(terminal);

  std::size_t sent = 0;
  std::size_t failed = 0;
  std::size_t done = 0;
  std::map<std::pair<std::string, int>, std::size_t> failures;
  int exitStatus = kExitOk;
  for (const std::string& number : numbers) {
    if (interrupted != 0) break;
    if (bar) bar->update(done, sent, failed, number);
    const SendReport report = sendOne(client, *capture, number, message, options.trace);
    ++done;
    if (report.info.outcome == Outcome::kAccepted) {
      ++sent;
    } else {
      ++failed;
      ++failures[{report.info.name, report.code}];
      const int status = exitStatusFor(report.info.outcome);
      // Any failure outside the service's refusals outweighs a refusal.
      if (exitStatus == kExitOk || exitStatus == kExitRefused) exitStatus = status;
    }
    const auto show = [&] {
      reportProblems(report, settings);
      // Flushed ahead of the result, so the explanation comes first when both streams go to one
      // terminal.
      std::fflush(stderr);
      std::printf("%s\n", (options.json ? resultJson(report) : resultLine(report)).c_str());
      std::fflush(stdout);
    };
    if (bar) {
      // aside() holds the bar's mutex while show runs, so show must not call the bar itself.
      bar->aside(show);
      bar->update(done, sent, failed, std::string());
    } else {
      show();
    }
  }
  // Ends the ticker and clears the line before the summary is printed.
  bar.reset();

  // One message that was tried needs no summary. Ten numbers interrupted after nine could give
  // "sent 7 of 10; failed 2: CurlError (307) x2; not sent 1 (interrupted)".
  if (numbers.size() > 1 || done < numbers.size()) {
    std::string summary = "sent " + std::to_string(sent) + " of " + std::to_string(numbers.size());
    if (failed > 0) {
      summary += "; failed " + std::to_string(failed) + ":";
      for (const auto& [key, count] : failures) {
        summary +=
            " " + key.first + " (" + std::to_string(key.second) + ") x" + std::to_string(count);
      }
    }
    if (done < numbers.size()) {
      summary += "; not sent " + std::to_string(numbers.size() - done) + " (interrupted)";
    }
    complain(summary);
  }
  // The break on Ctrl-C is the loop's one early exit, so numbers left over mean an interrupt,
  // which outweighs any failure status. An interrupt during the last message leaves none over, and
  // the usual status stands.
  if (done < numbers.size()) return kExitInterrupted;
  return exitStatus;
}

}  // namespace snssms::cli
