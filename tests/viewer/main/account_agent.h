// `quillstone-host run` reached the way a signed-in viewer reaches it: the
// agent listens on the computer's own channel, the account stand-in lists
// the computer and issues grants for it (ticket from the development issuer
// for the agent's token), and the viewer's account calls go to the stand-in.
#pragma once

#include <memory>
#include <string>

#include "tests/host/agent/host_process.h"
#include "tools/local-services/app_account.h"
#include "viewer/app/account.h"
#include "viewer/app/grant.h"

namespace qs::process_test {

class AccountAgentTest : public AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    if (IsSkipped()) return;
    host::local::Config c = host::local::Config::defaults();
    c.api_base = account_->base_url();
    c.pairing = host::local::Pairing{std::string(kDevice), "Process Mac", std::string(kToken),
                                     "device:" + std::string(kDevice),
                                     host::local::RealtimeConfig{realtime_->base_url(), "anon"}};
    write_config(c);
    local_services::AppAccountOptions o;
    o.realtime_url = realtime_->base_url();
    o.anon_key = "anon";
    o.turn_urls = {};
    app_ = std::make_unique<local_services::AppAccount>(*account_, o);
    local_services::AppComputer pc;
    pc.id = std::string(kDevice);
    pc.name = "Process Mac";
    pc.agent_token = std::string(kToken);
    app_->add_computer(pc);
    auto setup = viewer::account::default_setup();
    setup.service = account_->base_url();
    viewer::account::configure(setup);
  }

  // A fresh grant for the host from the stand-in's grant route.
  auto grant() { return viewer::account::grant(app_->issue_token(), kDevice); }

  std::unique_ptr<local_services::AppAccount> app_;
};

}  // namespace qs::process_test
