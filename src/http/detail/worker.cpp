#include "http/detail/worker.hpp"

#include <ctime>

#include <boost/asio/post.hpp>

#include "http/conditional.hpp"

namespace webserver::http::detail {

Worker::Worker(ApplicationFactory factory, Limits limits)
    : factory_(std::move(factory)), app_(factory_()), limits_(limits) {}

void Worker::add(const std::shared_ptr<Connection>& c) {
    connections_[c.get()] = c;
    if (!c->place()) return;
    c->place()->on_shed([&io = io_, weak = std::weak_ptr<Connection>(c)] {
        asio::post(io, [weak] {
            if (auto connection = weak.lock()) connection->stop_now();
        });
    });
}

void Worker::remove(Connection* c) noexcept { connections_.erase(c); }

const std::string& Worker::http_date() {
    std::time_t now = std::time(nullptr);
    if (now == date_second_) return date_;
    HttpDateBuffer buf;
    date_ = format_http_date(buf, now);
    date_second_ = now;
    return date_;
}

}  // namespace webserver::http::detail
