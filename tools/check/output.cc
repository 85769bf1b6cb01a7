/*
 * Renders the check's Report either as text for a person or as one JSON document. Both forms walk
 * the same structure: the file, then each client with its stanza attributes, its servers with
 * optional probe results, its settings and its problems, then the error and warning totals. Text
 * output passes values from the file through Shown, so control bytes appear as \xNN. JSON keeps
 * values raw and leaves escaping to nlohmann, with invalid UTF-8 replaced. A line number of 0
 * means no line: text omits it and JSON writes null.
 */
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "gateway/client_rules.h"

namespace check {
namespace {

using Json = nlohmann::ordered_json;

// Values come from the file as bytes: control bytes are shown as \xNN so
// that none can break the report's lines.
std::string Shown(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    // Only C0 control bytes and DEL are escaped; bytes 0x80 and above pass through unchanged, so
    // UTF-8 text stays readable. A tab, for example, becomes \x09.
    if (c < 0x20 || c == 0x7F) {
      // Four characters plus the terminating NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

// 1 gives "1 chunk"; 0 and every other count take the plural, as in "0 chunks".
std::string Counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void AppendProblems(const std::vector<Problem>& problems, const char* indent,
                    std::string* out) {
  for (const Problem& problem : problems) {
    *out += indent;
    *out += problem.severity == Severity::kError ? "error: " : "warning: ";
    if (problem.line > 0) *out += "line " + std::to_string(problem.line) + ": ";
    *out += Shown(problem.message) + "\n";
  }
}

std::string ProbeText(const ServerReport& server) {
  const ProbeResult& probe = server.probe;
  // A failed connection reports only how long the attempt took.
  if (!probe.connected) {
    return "not connected after " + Milliseconds(probe.connectMs);
  }
  std::string text = "connected in " + Milliseconds(probe.connectMs);
  // The status line is set only once a header block has arrived.
  if (!probe.statusLine.empty()) {
    text += "; answered \"" + Shown(probe.statusLine) + "\" after " +
            Milliseconds(probe.answerMs);
  }
  // answered is set only after the whole answer was read, so a cut answer shows its status line
  // without counts or a total.
  if (probe.answered) {
    text += ", " + Counted(probe.bodyBytes, "body byte", "body bytes") +
            " in " + Counted(probe.chunks, "chunk", "chunks") + ", done in " +
            Milliseconds(probe.totalMs);
  }
  return text;
}

// A line number, or null for none.
Json LineJson(uint32_t line) { return line > 0 ? Json(line) : Json(nullptr); }

Json ProblemsJson(const std::vector<Problem>& problems) {
  Json list = Json::array();
  for (const Problem& problem : problems) {
    list.push_back(
        {{"severity",
          problem.severity == Severity::kError ? "error" : "warning"},
         {"line", LineJson(problem.line)},
         {"message", problem.message}});
  }
  return list;
}

Json ProbeJson(const ProbeResult& probe) {
  Json json = {
      {"connected", probe.connected},
      {"connect_ms", probe.connectMs},
      {"error", probe.error.empty() ? Json(nullptr) : Json(probe.error)}};
  // The answer fields appear once any header has arrived or the answer completed. A connect-only
  // probe therefore has just connected, connect_ms and error.
  if (!probe.statusLine.empty() || probe.answered) {
    json["answered"] = probe.answered;
    json["status_line"] = probe.statusLine;
    json["answer_ms"] = probe.answerMs;
    json["total_ms"] = probe.totalMs;
    json["header_bytes"] = probe.headerBytes;
    json["body_bytes"] = probe.bodyBytes;
    json["chunks"] = probe.chunks;
    json["refused_file_requests"] = probe.fileRequests;
    json["refused_file_requests_not_listed"] = probe.fileRequestsNotKept;
  }
  return json;
}

}  // namespace

std::string FormatText(const Report& report) {
  const FileReport& file = report.file;
  std::string out = "clients.ini: " + Shown(file.path);
  if (file.read) {
    out += " (" + Counted(file.size, "byte", "bytes") + ", read as " +
           file.user + ")\n";
    // The index stanza's name is shown even when it is missing, so the reader sees which name was
    // looked for.
    out += std::string("  index [") + kClientIndexName + "]";
    out += file.hasIndex ? " at line " + std::to_string(file.indexLine) + "\n"
                         : ": missing\n";
  } else {
    out += " (not read, as " + file.user + ")\n";
  }
  AppendProblems(file.problems, "  ", &out);

  for (const ClientReport& client : report.clients) {
    out += "\nclient " + Shown(client.name);
    // A client without a stanza has no attributes, servers or settings to show, only its problems.
    if (!client.found) {
      out += ": no stanza\n";
      AppendProblems(client.problems, "  ", &out);
      continue;
    }
    out += ": stanza [" + Shown(client.stanzaName) + "] at line " +
           std::to_string(client.line) + "\n";
    for (const ClientReport::Attr& attr : client.stanza) {
      char number[16];
      std::snprintf(number, sizeof number, "%6u  ", attr.line);
      out += number + Shown(attr.key) + "=" + Shown(attr.value) + "\n";
    }
    if (!client.serverSource.empty()) {
      out += "  servers (" + client.serverSource + "):\n";
    }
    for (const ServerReport& server : client.servers) {
      out += "    " + std::to_string(server.position) + ". ";
      out += server.entry.empty() ? "(empty)" : Shown(server.entry);
      if (server.parsed) {
        if (!server.tag.empty()) out += "  tag " + Shown(server.tag);
        out += "  host " + Shown(server.host) + "  port " + Shown(server.port);
      }
      out += "\n";
      if (server.probed) out += "       " + ProbeText(server) + "\n";
      // Each kept path the probe refused is listed. Refusals beyond those kept are only counted on
      // the next lines.
      for (const std::string& path : server.probe.fileRequests) {
        out += "       refused the server's file request for " + Shown(path) +
               "\n";
      }
      if (server.probe.fileRequestsNotKept > 0) {
        out += "       refused " +
               std::to_string(server.probe.fileRequestsNotKept) +
               " more file requests, not listed\n";
      }
      AppendProblems(server.problems, "       ", &out);
    }
    for (const SettingReport& setting : client.settings) {
      out += "  " + setting.key + ": ";
      // A present, non-empty value is shown with its meaning in parentheses. An absent or empty
      // one shows the meaning alone.
      out += setting.present && !setting.value.empty()
                 ? Shown(setting.value) + " (" + setting.meaning + ")\n"
                 : setting.meaning + "\n";
    }
    AppendProblems(client.problems, "  ", &out);
  }
  out += "\n" + Counted(report.clients.size(), "client", "clients") +
         " checked: " + Counted(report.errors, "error", "errors") + ", " +
         Counted(report.warnings, "warning", "warnings") + "\n";
  return out;
}

std::string FormatJson(const Report& report) {
  const FileReport& file = report.file;
  // ordered_json keeps keys in insertion order, so "file" comes before "clients" and the totals
  // come last.
  Json json;
  json["file"] = {{"path", file.path},
                  {"read", file.read},
                  {"size", file.size},
                  {"user", file.user},
                  {"index",
                   {{"name", kClientIndexName},
                    {"present", file.hasIndex},
                    {"line", LineJson(file.indexLine)}}},
                  {"problems", ProblemsJson(file.problems)}};
  Json clients = Json::array();
  for (const ClientReport& client : report.clients) {
    Json stanza = Json::array();
    for (const ClientReport::Attr& attr : client.stanza) {
      stanza.push_back({{"key", attr.key},
                        {"value", attr.value},
                        {"line", LineJson(attr.line)}});
    }
    Json servers = Json::array();
    for (const ServerReport& server : client.servers) {
      Json entry = {{"position", server.position},
                    {"entry", server.entry},
                    {"parsed", server.parsed},
                    {"tag", server.tag},
                    {"host", server.host},
                    {"port", server.port},
                    {"problems", ProblemsJson(server.problems)}};
      if (server.probed) entry["probe"] = ProbeJson(server.probe);
      servers.push_back(entry);
    }
    // Keyed by setting name, so a repeated key would overwrite the earlier entry.
    Json settings = Json::object();
    for (const SettingReport& setting : client.settings) {
      settings[setting.key] = {
          {"present", setting.present},
          {"value", setting.present ? Json(setting.value) : Json(nullptr)},
          {"meaning", setting.meaning}};
    }
    clients.push_back({{"name", client.name},
                       {"found", client.found},
                       {"stanza_name", client.stanzaName},
                       {"line", LineJson(client.line)},
                       {"stanza", stanza},
                       {"server_source", client.serverSource},
                       {"server_list", client.serverList},
                       {"servers", servers},
                       {"settings", settings},
                       {"problems", ProblemsJson(client.problems)}});
  }
  json["clients"] = clients;
  json["errors"] = report.errors;
  json["warnings"] = report.warnings;
  // The same value main returns as the exit status.
  json["status"] = ExitStatus(report);
  // Bytes that are no UTF-8 (the file has no encoding) become U+FFFD.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace check
