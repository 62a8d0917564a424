#include "lwm2m-server/internal/app/api/controllers/controllers.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "common/http/server.hpp"
#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"

namespace lwm2m::controllers {
namespace {

constexpr const char* kID = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";

// The API on a loopback port over a database of its own.
class RestAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rw = db::OpenReadWrite((dir_.path() / "d.db").string());
    ASSERT_TRUE(rw);
    db_ = std::move(*rw);
    Register(router_, {db_.get(), [](std::function<void()> job) { job(); }});
    server_ = std::make_unique<common::http::Server>(common::http::ServerOptions{},
                                                     [this](common::http::Context& c) { router_.Dispatch(c); });
    ASSERT_TRUE(server_->Start());
  }

  // One request on a connection of its own; the status.
  int Send(const std::string& head) {
    common::http::testing::TestClient client(server_->Port());
    EXPECT_TRUE(client.Send(head + "Content-Length: 0\r\nConnection: close\r\n\r\n"));
    auto response = client.Read();
    return response ? response->status : 0;
  }

  bool Stored() {
    auto found = db_->FindByProjectSerialModel("p", "S1", "M1");
    return found && found->has_value();
  }

  ::common::testing::TempDir dir_;
  std::unique_ptr<db::ReadWrite> db_;
  common::http::Router router_;
  std::unique_ptr<common::http::Server> server_;
};

TEST_F(RestAPI, StateChangingRequestsFromOtherSitesAreRefused) {
  std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  std::string del = std::string("DELETE /clients/") + kID + " HTTP/1.1\r\nHost: " + host + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"cross-site fetch", del + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"same-site, other origin", del + "Sec-Fetch-Site: same-site\r\nOrigin: http://localhost:3000\r\n", 403},
      {"other origin", del + "Origin: http://evil.example\r\n", 403},
      {"other port", del + "Origin: http://127.0.0.1:1\r\n", 403},
      {"null origin", del + "Origin: null\r\n", 403},
      {"form post", std::string("POST /clients/") + kID + " HTTP/1.1\r\nHost: " + host +
                        "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n", 403},
      {"bulk delete", "DELETE /clients HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"same origin", del + "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + host + "\r\n", 204},
      {"typed by the user", del + "Sec-Fetch-Site: none\r\n", 204},
      {"origin of the API", del + "Origin: http://" + host + "\r\n", 204},
      {"no browser", del, 204},
      {"reads stay open", std::string("GET /clients HTTP/1.1\r\nHost: ") + host + "\r\nSec-Fetch-Site: cross-site\r\n",
       200},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Insert({kID, "p", "S1", "M1", "", "", "k"}) || Stored()) << c.name;
    EXPECT_EQ(Send(c.head), c.status) << c.name;
    if (c.status == 403) {
      EXPECT_TRUE(Stored()) << c.name << ": the refused request deleted the device";
    }
  }
}

}  // namespace
}  // namespace lwm2m::controllers
