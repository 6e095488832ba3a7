/*
 * Gives command tests a base class that turns a command name and a body into an Invocation and
 * waits for the reply. Keyed JSON arguments and raw bytes with headers take the same way through
 * `send`, and `json_of` flattens a reply to one string for comparison.
 */
#pragma once
// Drives the program's command table through the router, with the
// recording opener as the application's opener and a temporary Documents
// folder.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/table.h"
#include "storage/database.h"
#include "support/fake_opener.h"
#include "support/routed_call.h"
#include "support/test_support.h"

namespace hx::commands::test_support {

class CommandFixture : public ::testing::Test {
 protected:
  // `opener` has its default value before this body runs. It stays shared with the test, which can
  // read its calls or make it fail.
  CommandFixture() : router_(command_table()) {
    AppHandle app;
    app.opener = opener;
    router_.set_app(app);
  }

  Reply call(const std::string& command, json::Json args) { return send(command, std::move(args)); }

  // Registers the database as the managed state `db`.
  void manage(std::shared_ptr<storage::Database> db) { router_.manage(std::move(db)); }

  // Header values are passed on as given, so tests can send bytes that are not valid text.
  Reply call_raw(const std::string& command, std::string bytes, std::map<std::string, std::string> headers) {
    RawBody body;
    body.bytes.assign(bytes.begin(), bytes.end());
    body.headers = std::move(headers);
    return send(command, std::move(body));
  }

  static std::string json_of(const Reply& r) {
    if (!r) return "<error> " + r.error().text;
    return r->is_bytes() ? std::string("<bytes>") : json::dump(r->json());
  }

  std::filesystem::path projects() const { return home.documents() / "Halvex" / "projects"; }
  std::filesystem::path data(const std::string& id) const { return projects() / id / "data"; }

  hx::test::FakeHome home;
  std::shared_ptr<hx::test::RecordingOpener> opener = std::make_shared<hx::test::RecordingOpener>();

 private:
  // A template, because the invocation's body accepts either JSON or a RawBody.
  template <class Body>
  Reply send(const std::string& command, Body body) {
    Invocation inv;
    inv.command = command;
    inv.body = std::move(body);
    return hx::test::route_and_wait(router_, std::move(inv));
  }

  Router router_;
};

}  // namespace hx::commands::test_support
