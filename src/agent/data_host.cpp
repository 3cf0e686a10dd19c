// The Agent as the data path's host. Kept apart from tcp_conn.cpp so that the data path
// links (and is tested) without the rest of the engine.
#include "agent/tcp_conn.hpp"

namespace crv::agent {

namespace {
class AgentHost final : public DataHost {
 public:
  explicit AgentHost(std::shared_ptr<Agent> a) : a_(std::move(a)) {}
  asio::any_io_executor executor() const override { return a_->executor(); }
  std::shared_ptr<const RemoteConfig> config() const override { return a_->config(); }
  void request_refresh() override { a_->request_refresh(); }
  asio::awaitable<Result<NodeStream>> dial(Context ctx, std::string node, NodeAddr addr) override {
    return a_->dial(std::move(ctx), std::move(node), std::move(addr));
  }
  std::atomic<std::int64_t>& active() override { return a_->active(); }
  Logger& log() const override { return a_->log(); }
  const std::string& agent_id() const override { return a_->agent_id(); }
  const std::string& agent_key() const override { return a_->agent_key(); }
  const Timings& timings() const override { return a_->timings(); }

 private:
  std::shared_ptr<Agent> a_;
};
}  // namespace

std::shared_ptr<DataHost> data_host(std::shared_ptr<Agent> agent) {
  return std::make_shared<AgentHost>(std::move(agent));
}

asio::awaitable<void> open(std::shared_ptr<Agent> agent, Context ctx, std::string node, NodeAddr addr,
                           protocol::Message req, SendFn send) {
  return open(data_host(std::move(agent)), std::move(ctx), std::move(node), std::move(addr), std::move(req),
              std::move(send));
}

}  // namespace crv::agent
