/*
 * Gives a chain stage its default behaviour and links stages together. A message goes inwards
 * until it reaches a stage with nothing inside it, which queues it; polling empties a stage's own
 * queue before asking the next one. Each stage owns the one inside it, so destroying the outermost
 * frees the whole chain. An override that does not forward a call cuts off the stages further in.
 */
#include "transport/rtp/interceptor.h"

#include <algorithm>

namespace qs::rtp {

// Both strings must match exactly, so asking for "nack" with the default empty parameter does not
// find a "nack" entry with "pli".
bool StreamInfo::has_feedback(std::string_view type, std::string_view parameter) const {
  return std::any_of(rtcp_feedback.begin(), rtcp_feedback.end(),
                     [&](const RtcpFeedback& f) { return f.type == type && f.parameter == parameter; });
}

std::optional<uint8_t> StreamInfo::extension_id(std::string_view uri) const {
  // Id 0 counts as not negotiated, and the search goes on to a later entry with the same URI.
  for (const auto& e : header_extensions)
    if (e.uri == uri && e.id != 0) return e.id;
  return std::nullopt;
}

// A stage with nothing inside it (not linked into a chain) keeps what passes
// it, like the terminal stage.
error::Result<void> Interceptor::handle_write(Message m) {
  if (!next_) {
    queue_write(std::move(m));
    return {};
  }
  return next_->handle_write(std::move(m));
}

std::optional<Message> Interceptor::poll_write() {
  if (!own_writes_.empty()) {
    Message m = std::move(own_writes_.front());
    own_writes_.pop_front();
    return m;
  }
  return next_ ? next_->poll_write() : std::nullopt;
}

error::Result<void> Interceptor::handle_read(Message m) {
  if (!next_) {
    queue_read(std::move(m));
    return {};
  }
  return next_->handle_read(std::move(m));
}

std::optional<Message> Interceptor::poll_read() {
  if (!own_reads_.empty()) {
    Message m = std::move(own_reads_.front());
    own_reads_.pop_front();
    return m;
  }
  return next_ ? next_->poll_read() : std::nullopt;
}

error::Result<void> Interceptor::handle_timeout(Instant now) {
  return next_ ? next_->handle_timeout(now) : error::Result<void>();
}

std::optional<Instant> Interceptor::poll_timeout() { return next_ ? next_->poll_timeout() : std::nullopt; }

// Lets a stage with its own timer override poll_timeout without hiding the deadlines further in.
std::optional<Instant> Interceptor::earliest(std::optional<Instant> own) {
  auto inner = next_ ? next_->poll_timeout() : std::nullopt;
  if (!own) return inner;
  if (!inner) return own;
  return std::min(*own, *inner);
}

void Interceptor::bind_local_stream(const StreamInfo& info) {
  if (next_) next_->bind_local_stream(info);
}
void Interceptor::unbind_local_stream(const StreamInfo& info) {
  if (next_) next_->unbind_local_stream(info);
}
void Interceptor::bind_remote_stream(const StreamInfo& info) {
  if (next_) next_->bind_remote_stream(info);
}
void Interceptor::unbind_remote_stream(const StreamInfo& info) {
  if (next_) next_->unbind_remote_stream(info);
}

void Interceptor::close() {
  own_writes_.clear();
  own_reads_.clear();
  if (next_) next_->close();
}

std::unique_ptr<Interceptor> Interceptor::set_next(std::unique_ptr<Interceptor> next) {
  // After the swap the parameter holds the former inner stage; a caller that ignores the result
  // destroys it.
  std::swap(next_, next);
  return next;
}

std::unique_ptr<Interceptor> build_chain(std::vector<std::unique_ptr<Interceptor>> outermost_first) {
  std::unique_ptr<Interceptor> inner = std::make_unique<NoopEnd>();
  // Walks backwards so that each stage receives a finished inner chain: for A, B it puts the end
  // inside B, then B inside A. Entries must not be null.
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
