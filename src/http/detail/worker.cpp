#include "http/detail/worker.hpp"

#include <ctime>

#include <boost/asio/post.hpp>

#include "http/conditional.hpp"
#include "http/detail/blocking_pool.hpp"
#include "http/detail/exchange.hpp"

namespace webserver::http::detail {

Worker::Worker(ApplicationFactory factory, BlockingPool& blocking, Limits limits,
               std::shared_ptr<const AnswerFields> fields, AnswerCounts* counts)
    : factory_(std::move(factory)),
      app_(factory_()),
      blocking_(blocking),
      limits_(limits),
      answer_fields_(fields ? std::move(fields) : std::make_shared<const AnswerFields>()),
      counts_(counts) {}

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

std::vector<std::shared_ptr<Connection>> Worker::live() const {
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(connections_.size());
    for (const auto& [raw, weak] : connections_)
        if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
}

void Worker::stop_connections_gracefully() {
    for (auto& c : live()) c->stop_gracefully();
}

void Worker::stop_connections_now() {
    for (auto& c : live()) c->stop_now();
}

Dispatch Worker::dispatch(const Request& request) {
    Dispatch d;
    {
        OpenFileCache::Use use(files_);
        d = app_->dispatch(request);
    }
    if (!files_.empty()) keep_sweeping();
    return d;
}

// Runs only while files are kept, so an idle worker stops waking up once it holds none.
void Worker::keep_sweeping() {
    if (sweeping_ || stopping()) return;
    sweeping_ = true;
    sweep_timer_.expires_after(limits_.file_sweep);
    sweep_timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // close_files() ended the sweep
        sweeping_ = false;
        files_.sweep();
        if (!files_.empty()) keep_sweeping();
    });
}

struct Worker::Repetition {
    Repetition(asio::io_context& io, std::chrono::milliseconds p, std::function<void()> w)
        : timer(io), period(p), work(std::move(w)) {}
    asio::steady_timer timer;
    const std::chrono::milliseconds period;
    const std::function<void()> work;
    std::chrono::steady_clock::time_point due;
    // Set while a run is on the pool; cleared by that run's thread.
    std::atomic<bool> running{false};
};

void Worker::repeat(std::chrono::milliseconds period, std::function<void()> work) {
    if (stopping()) return;
    auto r = std::make_shared<Repetition>(io_, period, std::move(work));
    repetitions_.push_back(r);
    r->due = std::chrono::steady_clock::now();
    repeat_again(r);
}

void Worker::repeat_again(const std::shared_ptr<Repetition>& r) {
    if (!r->running.exchange(true)) {
        try {
            // The run holds its repetition, so its work outlives a stop that comes meanwhile.
            blocking_.submit([r] {
                try {
                    r->work();
                } catch (...) {
                    // The next run tries again.
                }
                r->running = false;
            });
        } catch (...) {
            r->running = false;  // no thread to be had now: this run is skipped
        }
    }
    // At a fixed rate; a loop held up past a whole period starts counting anew.
    const auto now = std::chrono::steady_clock::now();
    r->due += r->period;
    if (r->due <= now) r->due = now + r->period;
    r->timer.expires_at(r->due);
    r->timer.async_wait([this, r](boost::system::error_code ec) {
        if (!ec) repeat_again(r);
    });
}

void Worker::stop_repeating() {
    for (auto& r : repetitions_) r->timer.cancel();
    repetitions_.clear();
}

void Worker::close_files() {
    files_.clear();
    sweeping_ = false;
    sweep_timer_.cancel();
}

const std::string& Worker::http_date() {
    std::time_t now = std::time(nullptr);
    if (now == date_second_) return date_;
    HttpDateBuffer buf;
    date_ = format_http_date(buf, now);
    date_second_ = now;
    return date_;
}

}  // namespace webserver::http::detail
