// The agent's view of the process-wide port-mapping task.
#include "host/agent/neighbours.h"
#include "host/port_mapping/port_mapping.h"

namespace qs::host::agent {
namespace {

// Passes the agent's port-mapping calls straight to the process-wide functions of `port_mapping`.
// The object holds no state of its own, so two instances from `router_port_mapping` act on the
// same task and the same record.
class RouterPortMapping final : public PortMapping {
 public:
  void start(asio::any_io_executor executor, const std::string& device_id) override {
    port_mapping::start(std::move(executor), device_id);
  }
  local::reachability::Reachability current() const override { return port_mapping::reachability(); }
  Task<void> unmap() override { co_await port_mapping::unmap_port(); }
};

}  // namespace

std::shared_ptr<PortMapping> router_port_mapping() { return std::make_shared<RouterPortMapping>(); }

}  // namespace qs::host::agent
