// sns-sms: sends SMS text messages through the SNS Publish API with the sns-sms plug-in.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "result_codes.h"
#include "send_command.h"

namespace {

// Help text only: the rules it states are carried out elsewhere, so a change there needs a change
// here. The 15 digits, for example, match the limit of 16 characters, plus sign included, in
// isE164, and the profile order matches the one described for resolveSettings.
constexpr const char* kSendFooter = R"(Recipients:
  Numbers are in E.164 form: +, the country code and the number, at most 15 digits.
  --to may be repeated or hold several numbers separated by commas. A recipients file holds
  one number a line; blank lines and lines starting with # are skipped. A number given twice
  is sent to once.

Message:
  --message TEXT, --message-file FILE ("-" for standard input), or else standard input.
  Line ends at the end of a message read from a file or standard input are removed.

Credentials, region and CA bundle, found as the provider's own tools find them:
  AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, unless --profile is given; else the profile's
  aws_access_key_id and aws_secret_access_key in ~/.aws/credentials, then in ~/.aws/config.
  Region: --region, AWS_REGION, AWS_DEFAULT_REGION, then the profile's region.
  Profile: --profile, AWS_PROFILE, else "default".
  AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE name other files.
  Temporary credentials (a session token) cannot be used: the plug-in sends no token.
  CA bundle: --ca-bundle, AWS_CA_BUNDLE, the profile's ca_bundle, cacert.pem in the current
  directory, else the system's bundle.
  The proxy variables of libcurl (https_proxy, no_proxy) apply.

Output:
  One line per recipient on standard output: the number and OK with the service's MessageId,
  or the result code's name and number with the service's error code and message. --json
  prints one JSON object per recipient instead. Refusals and failures are also described on
  standard error; so are the progress bar (on a terminal, with several recipients) and the
  summary. The plug-in's own diagnostics are shown only with --trace.

Exit status:
  0 all accepted, 252 bad usage, 253 configuration problem (nothing sent), 254 the service
  refused at least one message, 255 any other failure (network, time-out, TLS), 130
  interrupted. "sns-sms codes" lists the result codes.)";

}  // namespace

// Declares the options, handles two cases before the parser sees them, parses, then runs one of
// the two subcommands. The result of runSend becomes the exit status.
int main(int argc, char** argv) {
  CLI::App app{"Sends SMS text messages through the SNS Publish API with the sns-sms plug-in.",
               "sns-sms"};
  // The two literals are joined at compile time, so SNSSMS_VERSION has to be a string literal.
  app.set_version_flag("--version", "sns-sms " SNSSMS_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Run \"sns-sms send --help\" for the options of a send, \"sns-sms codes\" for the "
      "result codes.");

  // The parser writes into these fields through references, so the object must exist until parsing
  // is over, and its values count only after that.
  snssms::cli::SendOptions options;
  CLI::App* send = app.add_subcommand("send", "Send one message to one or more phone numbers");
  // The delimiter splits each value: "--to +4915,+4916 --to +4917" gives three entries.
  send->add_option("--to", options.to, "Phone number in E.164 form, e.g. +4915112345678")
      ->delimiter(',')
      ->type_name("NUMBER");
  send->add_option("--recipients", options.recipientsFile, "File with one phone number a line")
      ->type_name("FILE");
  // The pointer is kept for two later uses: to make --message-file exclude this option, and to
  // find out after parsing whether it was given. Giving both options is a parse error and ends
  // with kExitUsage.
  CLI::Option* messageOption =
      send->add_option("-m,--message", options.message, "The message text")->type_name("TEXT");
  send->add_option("--message-file", options.messageFile,
                   "File holding the message text (- for standard input)")
      ->type_name("FILE")
      ->excludes(messageOption);
  send->add_option("--region", options.region, "Region of the SNS endpoint, e.g. eu-west-1")
      ->type_name("REGION");
  send->add_option("--role", options.role,
                   "IAM role through which SNS logs the delivery status (DeliveryStatusIAMRole)")
      ->type_name("ARN");
  send->add_option("--profile", options.profile,
                   "Profile of the shared credentials and config files")
      ->type_name("NAME");
  // The environment variable counts only when --library is absent from the command line.
  send->add_option("--library", options.library,
                   "The plug-in to load (default: the one installed beside sns-sms, or in its "
                   "build tree)")
      ->type_name("PATH")
      ->envname("SNSSMS_LIBRARY");
  send->add_option("--ca-bundle", options.caBundle,
                   "PEM file of the certificate authorities to trust")
      ->type_name("FILE");
  send->add_flag("--json", options.json, "Print one JSON object per recipient");
  send->add_flag("-v,--trace", options.trace,
                 "Show the plug-in's diagnostics (response bodies, libcurl's trace) on standard "
                 "error");
  send->add_flag("--no-validate", options.noValidate,
                 "Send numbers that are not in E.164 form as they are");
  send->add_flag("--no-progress", options.noProgress, "Draw no progress bar");
  send->add_flag("--dry-run", options.dryRun,
                 "Check everything and load the plug-in, but send nothing");
  send->footer(kSendFooter);

  CLI::App* codes = app.add_subcommand("codes", "List the plug-in's result codes and meanings");

  // A bare call gets the full help, on standard error because it counts as bad usage and standard
  // output is kept for results.
  if (argc <= 1) {
    std::fprintf(stderr, "%s", app.help().c_str());
    return snssms::cli::kExitUsage;
  }
  const std::string first = argv[1];
  // Catches a mistyped command such as "sned" before the parser does, to name the valid ones.
  // Words starting with a dash, such as --help, go on to the parser. A new subcommand has to be
  // added to this condition too, or it is turned away here.
  if (!first.empty() && first[0] != '-' && first != "send" && first != "codes") {
    std::fprintf(stderr, "sns-sms: unknown command \"%s\"; the commands are send and codes\n",
                 first.c_str());
    return snssms::cli::kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Requests for help and for the version also arrive as exceptions, with status 0. exit()
    // prints the fitting text, and each other parser status is folded into kExitUsage, so the
    // library's own error numbers never become the exit status.
    const int status = app.exit(error);
    return status == 0 ? 0 : snssms::cli::kExitUsage;
  }
  // Exactly one subcommand is required, so once codes is ruled out, send was given.
  if (codes->parsed()) {
    snssms::cli::printCodeTable(stdout);
    return snssms::cli::kExitOk;
  }
  // Tells an empty message given on purpose (--message "") from a missing option; the text alone
  // is empty in both cases.
  options.messageGiven = messageOption->count() > 0;
  return snssms::cli::runSend(options);
}
