/*
 * Reads clients.ini as the gateway would, without ever writing it, and builds a Report of problems
 * at three levels: the file, each client and each server entry. CheckConfiguration finds the path
 * and reads the file; the content may come from a journal. It then checks the index stanza and the
 * stanzas against each other, picks the clients to report and hands each to CheckClient.
 * CheckClient runs the per-key checks in a fixed order: the time-out first, because the probe
 * needs it, and the servers before FORCE_SERVER_ARG_NAME, because that check looks at their tags.
 * Count tallies every problem list into errors and warnings, and ExitStatus turns any error into
 * status 1.
 */
#include "check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/file_request_roots.h"
#include "client/mwsp_client.h"
#include "client/server_selection.h"
#include "client/socket.h"
#include "config/attribute.h"
#include "config/config_file.h"
#include "config/config_path.h"
#include "config/config_platform.h"
#include "config/stanza.h"
#include "gateway/client_rules.h"
#include "wire/mw_text.h"
#include "wire/number_text.h"

namespace check {
namespace {

// A probe waits at most this long for each transfer, whatever the client's
// time-out: a check must not hang for minutes on a silent server.
constexpr uint32_t kProbeIoLimitMs = 10000;
// The client's own I/O time-out when CLIENTIOTIMEOUT gives none.
constexpr uint32_t kDefaultIoTimeoutMs = MwspClient::kDefaultIoTimeoutMs;
// The retry period quoted when SERVERRETRYSECONDS is absent; it is used only in the text of the
// reported meaning.
constexpr uint32_t kDefaultRetrySeconds = 10;
// Start of the note for a client without a stanza; CheckClient appends the default server list and
// the empty FILEREQUESTROOTS to it.
constexpr char kNewStanzaNote[] =
    "its first request adds one with MARBLEWICK_SERVER=";

// Appends one problem to the given list; a line of 0 means the problem concerns no particular
// line.
void Note(std::vector<Problem>* list, Severity severity, uint32_t line,
          std::string message) {
  list->push_back(Problem{severity, line, std::move(message)});
}

// Copies exactly length() bytes from cStr(), rather than reading up to a terminator.
std::string Text(const MwText& text) {
  return std::string(text.cStr(), text.length());
}

// The line of the first attribute of that name (ASCII case ignored); 0
// when there is none.
uint32_t KeyLineOf(const Stanza& stanza, const char* key) {
  MwText name;
  for (int j = 0; j < stanza.AttributeCount(); ++j) {
    // An index whose name NameAt cannot fetch is passed over, not matched.
    if (stanza.NameAt(j, name) && name.equalsNoCase(key)) {
      return stanza.LineAt(j);
    }
  }
  return 0;
}

// The stanzas of the file in file order.
std::vector<Stanza*> CollectStanzas(ConfigFile& file) {
  std::vector<Stanza*> stanzas;
  // The list ends at the first index for which StanzaAt returns null; no count is asked of the
  // file.
  for (int i = 0;; ++i) {
    Stanza* stanza = file.StanzaAt(i);
    if (stanza == nullptr) break;
    stanzas.push_back(stanza);
  }
  return stanzas;
}

bool SameName(const std::string& a, const std::string& b) {
  // Case-insensitive comparison through MwText::equalsNoCase, used for keys, client names and
  // index entries alike.
  return MwText(a.c_str()).equalsNoCase(b.c_str());
}

bool AllDigits(const std::string& text) {
  // Only a kNotANumber result makes this false; any other outcome of ReadWholeNumber passes,
  // whatever the value read.
  uint64_t ignored = 0;
  return ReadWholeNumber(text, 10, UINT64_MAX, &ignored) !=
         WholeNumber::kNotANumber;
}

void CheckServerEntry(const std::string& entry, ServerReport* server) {
  ServerEntry parsed;
  ServerEntryFault fault;
  server->entry = entry;
  server->parsed = parseServerEntry(entry.c_str(), &parsed, &fault);
  // Tag, host and port are copied even when parsing fails, so the report shows whatever
  // parseServerEntry left in them.
  server->tag = parsed.tag;
  server->host = parsed.host;
  server->port = parsed.port;
  if (!server->parsed) {
    Note(&server->problems, Severity::kError, 0,
         "malformed entry: " + serverEntryFaultText(fault) +
             "; the gateway skips it");
    return;
  }
  // A port of 0 makes the entry unusable. Otherwise the number is turned back into decimal text
  // and compared with what was written: when the two differ, the text was read as a different
  // number, and the warning shows which.
  const uint16_t port = portFromText(parsed.port);
  if (port == 0) {
    Note(&server->problems, Severity::kError, 0,
         "port \"" + server->port + "\" reads as 0: no connection can be made");
  } else if (server->port != std::to_string(port)) {
    Note(&server->problems, Severity::kWarning, 0,
         "port \"" + server->port + "\" is read as " + std::to_string(port));
  }
}

void CheckServers(const Stanza& stanza, const Options& options,
                  uint32_t ioTimeoutMs, ClientReport* client) {
  Attribute servers;
  // This is 0 when the list has to be built from MARBLEWICK_HOST and MARBLEWICK_PORT; notes that
  // use keyLine then carry no line.
  const uint32_t keyLine = KeyLineOf(stanza, kServerKey);
  if (stanza.GetAttribute(kServerKey, servers)) {
    client->serverSource = kServerKey;
  } else {
    // What the gateway does on the client's first request, done to a copy.
    Stanza copy(stanza);
    // Both steps must succeed: the copy gets a MARBLEWICK_SERVER only when BuildServerFromHostPort
    // can make one.
    if (!BuildServerFromHostPort(&copy) ||
        !copy.GetAttribute(kServerKey, servers)) {
      Note(&client->problems, Severity::kError, client->line,
           "no MARBLEWICK_SERVER, nor MARBLEWICK_HOST and MARBLEWICK_PORT: "
           "every request fails with 601 (CLIENT_CONFIG_ERR_HOSTPORT)");
      return;
    }
    client->serverSource = "MARBLEWICK_HOST and MARBLEWICK_PORT";
  }
  MwText value;
  servers.GetValue(value);
  client->serverList = Text(value);
  // For MARBLEWICK_HOST=h and MARBLEWICK_PORT=80:81, the list reported here is h,80:h,81, the
  // value the gateway would save.
  if (client->serverSource != kServerKey) {
    Note(&client->problems, Severity::kWarning, client->line,
         "no MARBLEWICK_SERVER: the first request builds MARBLEWICK_SERVER=" +
             client->serverList +
             " from MARBLEWICK_HOST and MARBLEWICK_PORT and saves it to the "
             "file");
  }
  // An empty list ends the server checks here, so no ServerReport is added.
  if (value.length() == 0) {
    Note(&client->problems, Severity::kError, keyLine,
         "MARBLEWICK_SERVER is empty: every request fails with 601 "
         "(CLIENT_CONFIG_ERR_HOSTPORT)");
    return;
  }
  MwText swapped;
  // When SwappedServerList recognises the other order, its rewritten list is offered in the
  // warning as the likely intent.
  if (SwappedServerList(value, &swapped)) {
    Note(&client->problems, Severity::kWarning, keyLine,
         "the list reads like host:port,host:port; entries are host,port "
         "separated by \":\" (meant " +
             Text(swapped) + "?)");
  }

  const uint32_t n = servers.ValuePartCount();
  for (uint32_t i = 0; i < n; ++i) {
    ServerReport server;
    server.position = i + 1;
    MwText part;
    // A part that cannot be fetched is an empty one, as for the gateway.
    (void)servers.ValuePart(static_cast<int>(i), part);
    // An empty part is still recorded, so that positions in the report match the written list.
    if (part.length() == 0) {
      server.entry = "";
      Note(&server.problems, Severity::kWarning, 0, "empty entry: skipped");
      client->servers.push_back(std::move(server));
      continue;
    }
    CheckServerEntry(Text(part), &server);
    // Each entry is compared only with the entries before it, so the first of two equal tags gets
    // no warning, and a later one names the earliest entry that carries the tag.
    for (const ServerReport& earlier : client->servers) {
      if (server.parsed && !server.tag.empty() && earlier.tag == server.tag) {
        Note(&server.problems, Severity::kWarning, 0,
             "tag \"" + server.tag + "\" is also the tag of entry " +
                 std::to_string(earlier.position) +
                 ", which a forced server or a reference picks first");
        break;
      }
    }
    // Only parsed entries are probed. ioTimeoutMs has already been capped by CheckClient at
    // kProbeIoLimitMs.
    if (options.probe != ProbeMode::kNone && server.parsed) {
      server.probed = true;
      server.probe =
          ProbeServer(server.host, server.port, options.probe, client->name,
                      ioTimeoutMs, options.probeTimeoutMs);
      // A failed probe becomes an error of this server, not of the client, so it is counted with
      // that server's problems.
      if (!server.probe.error.empty()) {
        Note(&server.problems, Severity::kError, 0,
             "probe: " + server.probe.error);
      }
    }
    client->servers.push_back(std::move(server));
  }
}

// The gateway's reading of CLIENTIOTIMEOUT; returns the time-out in ms that
// a client of this stanza gets (0: the client's default).
uint32_t CheckIoTimeout(const Stanza& stanza, uint32_t line,
                        ClientReport* client) {
  SettingReport setting{kIoTimeoutKey, false, "", ""};
  uint32_t seconds = 0;
  uint32_t ms = 0;
  // False means the key is absent. In that case seconds and ms stay 0, and the default is only
  // described.
  if (!ReadIoTimeout(stanza, &seconds, &ms)) {
    setting.meaning = "not set: " + std::to_string(kDefaultIoTimeoutMs) +
                      " ms, the client's default";
  } else {
    MwText value;
    (void)stanza.Get(kIoTimeoutKey, value);  // there: ReadIoTimeout found it
    setting.present = true;
    setting.value = Text(value);
    // ms is 0 both for a written 0 and for text that reads as no number; only text that is not all
    // digits gets the warning, so CLIENTIOTIMEOUT=0 passes quietly while "abc" is flagged.
    if (ms == 0) {
      setting.meaning = "0: " + std::to_string(kDefaultIoTimeoutMs) +
                        " ms, the client's default";
      if (seconds == 0 && !AllDigits(setting.value)) {
        Note(&client->problems, Severity::kWarning, line,
             "CLIENTIOTIMEOUT \"" + setting.value +
                 "\" is not a number of seconds: the client's default "
                 "applies");
      }
    } else {
      setting.meaning = std::to_string(ms) + " ms";
    }
    // UINT32_MAX / 1000 is 4294967. A value above it, such as 5000000 s, cannot be held as 32-bit
    // milliseconds, and the warning quotes whatever ms ReadIoTimeout produced.
    if (seconds > UINT32_MAX / 1000u) {
      Note(&client->problems, Severity::kWarning, line,
           "CLIENTIOTIMEOUT " + setting.value + " s does not fit in 32 bits " +
               "of milliseconds and becomes " + std::to_string(ms) + " ms");
    }
  }
  client->settings.push_back(setting);
  // The caller maps 0 to kDefaultIoTimeoutMs.
  return ms;
}

void CheckErrorPage(const Stanza& stanza, uint32_t line, ClientReport* client) {
  SettingReport setting{"ERROR_HTML", false, "", ""};
  MwText value;
  // An empty value counts as not set; present still records whether the key itself is written.
  if (!stanza.Get("ERROR_HTML", value) || value.length() == 0) {
    setting.present = stanza.Has("ERROR_HTML");
    setting.meaning = "not set: the built-in page";
    client->settings.push_back(setting);
    return;
  }
  setting.present = true;
  setting.value = Text(value);
  const std::filesystem::path path(setting.value);
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(path, error);
  std::string fault;
  // A failed status call is reported the same way as a missing file.
  if (error || !std::filesystem::exists(status)) {
    fault = "does not exist";
  } else if (std::filesystem::is_directory(status)) {
    fault = "is a directory";
  } else if (FILE* page = std::fopen(setting.value.c_str(), "rb")) {
    std::fclose(page);
  } else {
    // errno is read straight after the failed fopen, before any other call can change it.
    fault = std::string("cannot be read: ") + std::strerror(errno);
  }
  if (fault.empty()) {
    setting.meaning = "exists, readable";
  } else {
    setting.meaning = fault;
    Note(&client->problems, Severity::kError, line,
         "ERROR_HTML " + setting.value + " " + fault +
             ": its page gives way to the built-in page for 609");
  }
  // This warning is independent of the result above: a relative name that exists here can still
  // get both notes.
  if (path.is_relative()) {
    Note(&client->problems, Severity::kWarning, line,
         "ERROR_HTML is a relative path: the gateway opens it from the web "
         "server's working directory, not from here");
  }
  client->settings.push_back(setting);
}

void CheckForceServer(const Stanza& stanza, uint32_t line,
                      ClientReport* client) {
  SettingReport setting{"FORCE_SERVER_ARG_NAME", false, "", ""};
  MwText value;
  if (!stanza.Get("FORCE_SERVER_ARG_NAME", value) || value.length() == 0) {
    setting.present = stanza.Has("FORCE_SERVER_ARG_NAME");
    setting.meaning = "not set: no server can be forced";
  } else {
    setting.present = true;
    setting.value = Text(value);
    setting.meaning = "the query-string argument that forces a server by tag";
    bool tagged = false;
    // True as soon as any entry has a non-empty tag. This relies on CheckServers having filled
    // client->servers first.
    for (const ServerReport& server : client->servers) {
      tagged = tagged || !server.tag.empty();
    }
    // With a single entry there is only one server to go to, so the warning is given only for two
    // or more.
    if (client->servers.size() > 1 && !tagged) {
      Note(&client->problems, Severity::kWarning, line,
           "FORCE_SERVER_ARG_NAME is set but no server entry has a tag: a "
           "forced request always goes to the last entry");
    }
  }
  client->settings.push_back(setting);
}

void CheckRetrySeconds(const Stanza& stanza, uint32_t line,
                       ClientReport* client) {
  SettingReport setting{"SERVERRETRYSECONDS", false, "", ""};
  MwText value;
  if (!stanza.Get("SERVERRETRYSECONDS", value)) {
    setting.meaning =
        "not set: " + std::to_string(kDefaultRetrySeconds) + " s, the default";
  } else {
    setting.present = true;
    setting.value = Text(value);
    // What the gateway makes of the value, whatever it looks like.
    const uint32_t seconds = serverRetrySeconds(stanza);
    if (seconds == 0) {
      setting.meaning = "0: failed servers are not passed over";
    } else {
      setting.meaning = std::to_string(seconds) +
                        " s: a server that failed is passed over that long";
    }
    // A value that is not all digits keeps the gateway's reading in the meaning, prefixed so the
    // two cannot be confused; "ten" is one such value.
    if (!AllDigits(setting.value)) {
      setting.meaning =
          "not a whole number of seconds; the gateway reads " + setting.meaning;
      Note(&client->problems, Severity::kWarning, line,
           "SERVERRETRYSECONDS \"" + setting.value +
               "\" is not a whole number of seconds");
    }
  }
  client->settings.push_back(setting);
}

void CheckBodyLimit(const Stanza& stanza, uint32_t line, ClientReport* client) {
  SettingReport setting{kMaxRequestBodyKey, false, "", ""};
  MwText value;
  // The byte count always comes from MaxRequestBody; ParseBodySize below only decides whether the
  // written text counts as a size.
  const uint64_t bytes = MaxRequestBody(&stanza);
  const std::string meaning = std::to_string(bytes) + " bytes";
  if (!stanza.Get(kMaxRequestBodyKey, value)) {
    setting.meaning = "not set: " + meaning + ", the default";
  } else {
    setting.present = true;
    setting.value = Text(value);
    uint64_t parsed = 0;
    if (!ParseBodySize(std::string_view(value.cStr(), value.length()),
                       &parsed)) {
      setting.meaning = "not a size; the gateway takes the default, " + meaning;
      Note(&client->problems, Severity::kWarning, line,
           std::string(kMaxRequestBodyKey) + " \"" + setting.value +
               "\" is not a size (bytes, or a number with K, M or G)");
    } else {
      setting.meaning = "a larger request body is refused: " + meaning;
    }
  }
  client->settings.push_back(setting);
}

void CheckFileRoots(const Stanza& stanza, uint32_t line, ClientReport* client) {
  SettingReport setting{"FILEREQUESTROOTS", false, "", ""};
  MwText value;
  // This is the only check that warns about an absent key.
  if (!stanza.Get("FILEREQUESTROOTS", value)) {
    setting.meaning = "not set: any file the web server's user can read";
    Note(&client->problems, Severity::kWarning, line,
         "FILEREQUESTROOTS is not set: the server may ask for any file the "
         "web server's user can read");
    client->settings.push_back(setting);
    return;
  }
  setting.present = true;
  setting.value = Text(value);
  std::vector<std::string> roots;
  const bool wellFormed = parseFileRequestRoots(
      std::string_view(value.cStr(), value.length()), &roots);
  // A key that is present but yields no directory, such as FILEREQUESTROOTS=, is reported as
  // refusing everything and gives no warning.
  setting.meaning = roots.empty()
                        ? "no directory: every file request is refused"
                        : "the server's file requests are served from these";
  // This warning depends only on the parse result; it can appear whether or not other entries were
  // read.
  if (!wellFormed) {
    Note(&client->problems, Severity::kWarning, line,
         "FILEREQUESTROOTS has an entry with an unclosed quote or text after "
         "its closing quote; that entry admits nothing");
  }
  client->settings.push_back(setting);
}

ClientReport CheckClient(ConfigFile& file, const std::string& name,
                         uint32_t indexEntryLine, bool hasIndex,
                         const Options& options) {
  ClientReport client;
  client.name = name;
  Stanza* stanza = file.FindStanza(MwText(name.c_str()));
  if (stanza == nullptr) {
    std::string message = indexEntryLine > 0
                              ? "listed in the index but has no stanza: "
                              : "no stanza [" + name + "]: ";
    message += kNewStanzaNote;
    message += kDefaultServerList;
    message += " and FILEREQUESTROOTS= (every file request refused)";
    if (!hasIndex) message += ", which fails without an index stanza (601)";
    Note(&client.problems, Severity::kError, indexEntryLine, message);
    return client;
  }
  client.found = true;
  client.stanzaName = Text(stanza->Name());
  client.line = stanza->Line();
  for (int j = 0; j < stanza->AttributeCount(); ++j) {
    MwText key;
    MwText value;
    // j counts the stanza's own attributes: both are there.
    (void)stanza->NameAt(j, key);
    (void)stanza->ValueAt(j, value);
    const uint32_t line = stanza->LineAt(j);
    for (const ClientReport::Attr& earlier : client.stanza) {
      if (SameName(earlier.key, Text(key))) {
        Note(&client.problems, Severity::kWarning, line,
             Text(key) + " appears again; the gateway reads the first" +
                 (earlier.line > 0
                      ? " (line " + std::to_string(earlier.line) + ")"
                      : std::string()));
        break;
      }
    }
    client.stanza.push_back(ClientReport::Attr{Text(key), Text(value), line});
  }

  // A key that is absent falls back to the stanza's header line, so its note still points at the
  // client.
  auto keyLine = [&](const char* key) {
    const uint32_t line = KeyLineOf(*stanza, key);
    return line > 0 ? line : client.line;
  };
  // The order of these calls is the order of client.settings, which the report and the tests rely
  // on: settings[1] is ERROR_HTML and the last one is FILEREQUESTROOTS.
  const uint32_t ms = CheckIoTimeout(*stanza, keyLine(kIoTimeoutKey), &client);
  const uint32_t effective = ms == 0 ? kDefaultIoTimeoutMs : ms;
  // The probe waits for the client's time-out, but never longer than kProbeIoLimitMs:
  // CLIENTIOTIMEOUT=30 gives 30000 ms and so 10000, while an absent key gives the default, which
  // is likewise cut to 10000.
  CheckServers(*stanza, options,
               effective < kProbeIoLimitMs ? effective : kProbeIoLimitMs,
               &client);
  CheckErrorPage(*stanza, keyLine("ERROR_HTML"), &client);
  // Must follow CheckServers, whose ServerReports it inspects for tags.
  CheckForceServer(*stanza, keyLine("FORCE_SERVER_ARG_NAME"), &client);
  CheckRetrySeconds(*stanza, keyLine("SERVERRETRYSECONDS"), &client);
  CheckBodyLimit(*stanza, keyLine(kMaxRequestBodyKey), &client);
  CheckFileRoots(*stanza, keyLine("FILEREQUESTROOTS"), &client);
  return client;
}

// Reads the file as the gateway does, without its log; on failure notes
// the reader's reason and returns false. *fromJournal tells whether the
// content read was a journal's.
bool ReadFile(ConfigFile& file, FileReport* report, bool* fromJournal) {
  const ConfigReadResult result = file.ReadQuietly();
  std::error_code error;
  // The size is that of the file at report->path, even when the content came from a journal; if
  // the size cannot be taken, it stays 0.
  const uintmax_t size = std::filesystem::file_size(report->path, error);
  if (!error) report->size = size;
  *fromJournal = result.fromJournal;
  if (result.Ok()) return true;
  // The message is what the gateway logs for the same failure.
  if (!result.message.empty()) {
    Note(&report->problems, Severity::kError, 0, result.message);
  }
  // Only a syntax failure carries a line; the reader stops at that line.
  if (result.code == ConfigReadCode::kSyntax) {
    Note(&report->problems, Severity::kError, result.line,
         "syntax error: the reader stops here");
  } else if (result.message.empty()) {
    Note(&report->problems, Severity::kError, 0, "the file cannot be read");
  }
  // Every failed read ends with this note, after the reason.
  Note(&report->problems, Severity::kError, 0,
       "every request fails with 601 until the file can be read");
  return false;
}

void Count(const std::vector<Problem>& problems, Report* report) {
  for (const Problem& problem : problems) {
    // Severity has two values, so anything that is not kError counts as a warning.
    if (problem.severity == Severity::kError) {
      ++report->errors;
    } else {
      ++report->warnings;
    }
  }
}

// The configuration directory as set, for a message; empty when it is not
// set or does not fit a generous buffer.
std::string DirectorySetting() {
  char setting[4096];
  // A setting that does not fit the buffer is reported as empty, the same as one that is not set.
  return ReadConfigDirectorySetting(setting, sizeof setting) ? setting : "";
}

}  // namespace

Report CheckConfiguration(const Options& options) {
  Report report;
  FileReport& fileReport = report.file;
  // The user is recorded first, so the report has it even after an early return.
  fileReport.user = CurrentUserName();
  // This sets the directory for the whole process, not just this call; it stays in effect after
  // the function returns.
  if (!options.configDir.empty()) UseConfigDirectory(options.configDir);

  MwText path;
  if (!GetConfigFilePath(kDefaultIniFileName, path)) {
    Note(&fileReport.problems, Severity::kError, 0,
         std::string("no configuration directory: the setting \"") +
             DirectorySetting() + "\" is empty or too long");
    Count(fileReport.problems, &report);
    return report;
  }
  fileReport.path = Text(path);

  ConfigFile file(path.cStr(), kClientIndexName);
  bool fromJournal = false;
  // When the read fails, only the file's problems are counted, and no client is checked.
  fileReport.read = ReadFile(file, &fileReport, &fromJournal);
  if (!fileReport.read) {
    Count(fileReport.problems, &report);
    return report;
  }
  std::error_code error;
  // The journal is looked for only after a successful read. An error from exists counts as no
  // journal. The wording of the warning says which content the reported line numbers belong to.
  if (std::filesystem::exists(fileReport.path + ".journal", error)) {
    Note(&fileReport.problems, Severity::kWarning, 0,
         fileReport.path +
             ".journal exists: a save was cut short; while it is complete "
             "and the file still shows what that save went over, the "
             "gateway reads it instead of the file and the next save puts "
             "it in place; otherwise the file stands and the next save "
             "moves it to " +
             fileReport.path + ".journal.stale (line numbers are those of " +
             (fromJournal ? "the journal, which the gateway reads now)"
                          : "the file)"));
  }

  const std::vector<Stanza*> stanzas = CollectStanzas(file);
  Stanza* index = file.FindStanza(MwText(kClientIndexName));
  fileReport.hasIndex = index != nullptr;
  fileReport.indexLine = index != nullptr ? index->Line() : 0;

  // Stanzas of one name: the gateway finds the first.
  for (size_t i = 0; i < stanzas.size(); ++i) {
    const Stanza* stanza = stanzas[i];
    for (size_t j = 0; j < i; ++j) {
      if (stanzas[j]->NameIs(stanza->Name())) {
        Note(&fileReport.problems, Severity::kWarning, stanza->Line(),
             "stanza [" + Text(stanza->Name()) +
                 "] has the name of an earlier stanza, which the gateway "
                 "uses instead");
        break;
      }
    }
  }

  // The index entries, with their lines.
  struct IndexEntry {
    std::string name;
    uint32_t line;
  };
  std::vector<IndexEntry> entries;
  if (index == nullptr) {
    Note(&fileReport.problems, Severity::kWarning, 0,
         std::string("no index stanza [") + kClientIndexName +
             "]: the gateway cannot add a stanza for a new client; every "
             "stanza is checked");
  } else {
    // A name that IndexName cannot fetch is skipped. The line taken is that of the index stanza's
    // k-th attribute.
    for (uint32_t k = 0; k < file.IndexCount(); ++k) {
      MwText name;
      if (!file.IndexName(k, name)) continue;
      entries.push_back(
          IndexEntry{Text(name), index->LineAt(static_cast<int>(k))});
    }
  }

  // The clients to report.
  std::vector<IndexEntry> clients;
  // Names from the command line keep their order and any repeats. Each takes the line of the first
  // index entry that matches it, case ignored, or 0 when none matches.
  if (!options.clients.empty()) {
    for (const std::string& name : options.clients) {
      uint32_t line = 0;
      for (const IndexEntry& entry : entries) {
        if (SameName(entry.name, name)) {
          line = entry.line;
          break;
        }
      }
      clients.push_back(IndexEntry{name, line});
    }
  } else if (index != nullptr) {
    for (const IndexEntry& entry : entries) {
      bool seen = false;
      for (const IndexEntry& client : clients) {
        seen = seen || SameName(client.name, entry.name);
      }
      if (!seen) clients.push_back(entry);
    }
  } else {
    for (const Stanza* stanza : stanzas) {
      clients.push_back(IndexEntry{Text(stanza->Name()), 0});
    }
  }

  // The index and the stanzas against each other; a client reported below
  // carries its own missing stanza.
  for (const IndexEntry& entry : entries) {
    if (file.FindStanza(MwText(entry.name.c_str())) != nullptr) continue;
    bool reported = false;
    for (const IndexEntry& client : clients) {
      reported = reported || SameName(client.name, entry.name);
    }
    if (!reported) {
      Note(&fileReport.problems, Severity::kError, entry.line,
           "index entry " + entry.name + " names no stanza");
    }
  }
  if (index != nullptr) {
    for (const Stanza* stanza : stanzas) {
      if (stanza == index || index->Has(stanza->Name().cStr())) continue;
      // FindStanza returns another stanza only for a later stanza of a repeated name, which was
      // already warned about above.
      if (file.FindStanza(stanza->Name()) != stanza) continue;  // a repeat
      Note(&fileReport.problems, Severity::kError, stanza->Line(),
           "stanza [" + Text(stanza->Name()) + "] is not listed in the index");
    }
  }

  // File problems are counted before the clients, then each client's own problems and those of its
  // servers.
  Count(fileReport.problems, &report);
  for (const IndexEntry& client : clients) {
    report.clients.push_back(
        CheckClient(file, client.name, client.line, index != nullptr, options));
    const ClientReport& checked = report.clients.back();
    Count(checked.problems, &report);
    for (const ServerReport& server : checked.servers) {
      Count(server.problems, &report);
    }
  }
  return report;
}

// Warnings never change the status.
int ExitStatus(const Report& report) { return report.errors > 0 ? 1 : 0; }

}  // namespace check
