// Redaction of secrets in text that is shown, logged or sent along with the console lines:
// URL userinfo passwords, JSON "password" members and config-file lines that set the password.
// Every place that prints a URL, a service answer or a config listing goes through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel {

// The mask shown in place of a secret.
inline constexpr std::string_view kRedactedSecret = "***";

// The mask that replaces a secret value in another program's command line.
inline constexpr std::string_view kScrubbedArgument = "********";

// Every "scheme://user:password@" in text becomes "scheme://user:***@"; a user without a password
// is left as it is. The user name ends at the first ":", and the password runs to the last "@"
// on the URL's line that a host name follows, so a password holding "@", "/", "?", "#", blanks,
// quotes or "<>" is masked whole (at the price of masking a port and path when an "@" follows
// later on the line, as in "http://h:80/x?mail=a@b").
std::string redactUrlCredentials(std::string_view text);

// The most bytes of a peer's answer a failure line shows.
inline constexpr std::size_t kShownBodyBytes = 200;

// An answer as a line may echo it: passwords masked (JSON members and URL userinfo), and when
// longer than kShownBodyBytes, its first bytes (cut before a character) followed by
// "… (N bytes)" with the answer's whole length.
std::string shownBody(std::string_view body);

// Every JSON member named "password" (any letter case) gets "***" in place of its value, whatever
// the value's kind (a string, a number, an object ...). Works on text that is not valid JSON
// (a truncated answer: the value is masked to the end) and on JSON carried inside a JSON string
// ({"data":"{\"password\":\"x\"}"}).
std::string redactJsonPasswords(std::string_view body);

// True when the config-file line sets the field Password under the key=value reader's key rule
// ("password=x", "PASSWORD = x", "Password =x"). A commented-out assignment ("# password=old")
// counts too: it is a secret all the same, even though the reader ignores it.
bool isPasswordKeyLine(std::string_view line);

// The line as it may be shown: for a password line the text up to and including the first "="
// followed by "***"; any other line unchanged.
std::string maskConfigLine(std::string_view line);

// Another program's command line (arguments separated by NUL bytes as in /proc/<pid>/cmdline,
// or by blanks) with the values of plainly secret arguments replaced by kScrubbedArgument; the
// separators and every other byte are kept. Masked: the value of a secret-named option, pair or
// request header ("--password=v", "--api-key v", "token=v", "?secret=v&", "-Ddb.password=v",
// "Authorization: Bearer v"), the password of "scheme://user:password@host", a MySQL-family
// client's attached "-pv", sshpass's "-p v", a Redis client's "-a v" and curl's "-u user:v".
// A name is secret when it ends in password, passwd, pwd, pass, passphrase, token, secret,
// apikey, authorization, or api/access/secret/private key (parts split at "-", "_", "." and
// camel case). Names of files holding a secret ("--password-file /etc/x",
// "--passwords-file=/etc/x"), negations ("--no-password"), an option followed by another
// option ("--password -h") and other programs' "-p 8080" stay. A standalone argument's value
// runs to the end of that argument (a password may hold blanks); inside a longer argument, such
// as a shell line, to the end of its word.
std::string scrubCommandLine(std::string_view cmdline);

}  // namespace corvanel
