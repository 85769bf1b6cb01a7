/*
 * Supplies what the gateway's black-box tests set up and compare against. It produces the built-in
 * error page for a code, a clients.ini inside a per-test ConfigDir, and a default GET run of the
 * program. It also builds a plain FakeAppServer script and reads back the fields that server
 * received. ServerAt gives the value to put in clients.ini for a FakeAppServer's port.
 */
#include "testing/mwcgi_fixture.h"

#include <fstream>
#include <iterator>

namespace mwcgi_test {

// Codes 601 to 605 each have their own text; every other code, zero and negatives included, falls
// to the unknown-code text.
std::string MessageFor(int code) {
  switch (code) {
    case 601:
      return "Unable to initialize the client's environment.";
    case 602:
      return "Unable to connect to the application server.  Check the "
             "application server process is running.";
    case 603:
      return "Unable to prepare an application server request.";
    case 604:
      return "Unable to send a request to the application server.  Check the "
             "application server process is running.";
    case 605:
      return "The client encountered problems in communicating with the "
             "application server. Please check events.log for further "
             "information.";
    default:
      return "The specified error code is unknown or invalid.";
  }
}

// The page is the content-type header block and then HTML; with no detail the last paragraph is
// left empty as "<p></p>".
std::string ErrorOutput(int code, const std::string& detail) {
  return kContentType +
         std::string(
             "<html><head><title>Client Error</title></head><body><h3>"
             "Client/Plug-in Error</h3>Error Code: ") +
         std::to_string(code) + "<br /><p>" + MessageFor(code) + "</p><p>" +
         detail + "</p></body></html>";
}

void ConfigDir::WriteClients(const std::string& bytes) const {
  writeTestFile(clientsPath(), bytes);
}

void ConfigDir::WriteClientsForServer(const std::string& name,
                                      const std::string& value,
                                      const std::string& more) const {
  WriteClients(std::string("[") + kIndexName + "]\r\n" + name + "=\r\n\r\n[" +
               name + "]\r\nMARBLEWICK_SERVER=" + value + "\r\n" + more +
               "\r\n");
}

std::string ConfigDir::ReadClients() const {
  std::ifstream in(clientsPath(), std::ios::binary);
  // An absent or unreadable file yields "<missing>", so a test can tell a removed file from an
  // emptied one.
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

MwcgiRun ConfigDir::Run(const std::string& argv0) const {
  MwcgiRun run;
  run.argv0 = argv0;
  run.env = {"MARBLEWICK_CONFIG_DIR=" + path(),
             "MARBLEWICK_HEALTH_FILE=" + path() + "/health",
             "REQUEST_METHOD=GET",
             "QUERY_STRING=item=7",
             "SERVER_NAME=shop.example",
             "SERVER_PROTOCOL=HTTP/1.1"};
  // An empty but present input makes RunMwcgi give the program a pipe closed at once, so it reads
  // end of file instead of finding descriptor 0 closed.
  run.input = "";
  return run;
}

std::string ServerAt(uint16_t port) {
  return "127.0.0.1," + std::to_string(port);
}

std::vector<FakeAppServer::Step> Answer(const std::string& body) {
  using Step = FakeAppServer::Step;
  return {{Step::kMessage, 6, kHeader},
          {Step::kMessage, 4, body},
          {Step::kMessage, 7, ""}};
}

// The first field with the name wins; "<missing>" marks a name the server never received.
std::string FieldOf(const FakeAppServer& server, const std::string& name) {
  for (const auto& [key, value] : server.requestFields) {
    if (key == name) return value;
  }
  return "<missing>";
}

}  // namespace mwcgi_test
