#include "transport/rtp/interceptor.h"

#include <algorithm>

namespace qs::rtp {

bool StreamInfo::has_feedback(std::string_view type, std::string_view parameter) const {
  return std::any_of(rtcp_feedback.begin(), rtcp_feedback.end(),
                     [&](const RtcpFeedback& f) { return f.type == type && f.parameter == parameter; });
}

std::optional<uint8_t> StreamInfo::extension_id(std::string_view uri) const {
  for (const auto& e : header_extensions)
    if (e.uri == uri && e.id != 0) return e.id;
  return std::nullopt;
}

Result<void> Interceptor::handle_write(Message m) { return next_->handle_write(std::move(m)); }

std::optional<Message> Interceptor::poll_write() {
  if (!own_writes_.empty()) {
    Message m = std::move(own_writes_.front());
    own_writes_.pop_front();
    return m;
  }
  return next_->poll_write();
}

Result<void> Interceptor::handle_read(Message m) { return next_->handle_read(std::move(m)); }

std::optional<Message> Interceptor::poll_read() {
  if (!own_reads_.empty()) {
    Message m = std::move(own_reads_.front());
    own_reads_.pop_front();
    return m;
  }
  return next_->poll_read();
}

Result<void> Interceptor::handle_timeout(Instant now) { return next_->handle_timeout(now); }

std::optional<Instant> Interceptor::poll_timeout() { return next_->poll_timeout(); }

std::optional<Instant> Interceptor::earliest(std::optional<Instant> own) {
  auto inner = next_->poll_timeout();
  if (!own) return inner;
  if (!inner) return own;
  return std::min(*own, *inner);
}

void Interceptor::bind_local_stream(const StreamInfo& info) { next_->bind_local_stream(info); }
void Interceptor::unbind_local_stream(const StreamInfo& info) { next_->unbind_local_stream(info); }
void Interceptor::bind_remote_stream(const StreamInfo& info) { next_->bind_remote_stream(info); }
void Interceptor::unbind_remote_stream(const StreamInfo& info) { next_->unbind_remote_stream(info); }

void Interceptor::close() {
  own_writes_.clear();
  own_reads_.clear();
  if (next_) next_->close();
}

std::unique_ptr<Interceptor> Interceptor::set_next(std::unique_ptr<Interceptor> next) {
  std::swap(next_, next);
  return next;
}

Result<void> NoopEnd::handle_write(Message m) {
  writes_.push_back(std::move(m));
  return {};
}

std::optional<Message> NoopEnd::poll_write() {
  if (writes_.empty()) return std::nullopt;
  Message m = std::move(writes_.front());
  writes_.pop_front();
  return m;
}

Result<void> NoopEnd::handle_read(Message m) {
  reads_.push_back(std::move(m));
  return {};
}

std::optional<Message> NoopEnd::poll_read() {
  if (reads_.empty()) return std::nullopt;
  Message m = std::move(reads_.front());
  reads_.pop_front();
  return m;
}

void NoopEnd::close() {
  writes_.clear();
  reads_.clear();
}

std::unique_ptr<Interceptor> build_chain(std::vector<std::unique_ptr<Interceptor>> outermost_first) {
  std::unique_ptr<Interceptor> inner = std::make_unique<NoopEnd>();
  for (auto it = outermost_first.rbegin(); it != outermost_first.rend(); ++it) {
    (*it)->set_next(std::move(inner));
    inner = std::move(*it);
  }
  return inner;
}

std::vector<std::string> chain_names(const Interceptor& outermost) {
  std::vector<std::string> names;
  for (const Interceptor* i = &outermost; i; i = i->next()) names.emplace_back(i->name());
  return names;
}

std::unique_ptr<Interceptor> Registry::build() const {
  std::vector<std::unique_ptr<Interceptor>> stages;
  for (const auto& f : factories_) stages.push_back(f());
  return build_chain(std::move(stages));
}

}  // namespace qs::rtp
