#include "services/p2p/peer_directory.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "services/p2p/service.hpp"

namespace cvx::p2p {

namespace {
constexpr const char* kTarget = "app_lib::services::p2p";
// How long a thread with nothing to ask for looks again unbidden (a change of
// the own id wakes nobody).
constexpr std::chrono::milliseconds kIdleLook{500};
}  // namespace

PeerDirectory::PeerDirectory(std::shared_ptr<const CoordinatorClient> coordinator,
                             std::shared_ptr<const OwnPeerId> own, std::vector<std::string> files, Settings settings)
    : coordinator_(std::move(coordinator)),
      own_(std::move(own)),
      settings_(settings),
      retry_(settings.first_retry, settings.longest_retry) {
    for (auto& file : files) {
        if (index_.count(file)) continue;
        index_.emplace(file, files_.size());
        files_.push_back(std::move(file));
    }
    entries_.resize(files_.size());
    for (std::size_t i = 0; i < std::max<std::size_t>(1, settings_.queries_at_once); ++i)
        if (!threads_.start([this] { ask_loop(); })) break;
}

PeerDirectory::~PeerDirectory() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stopping_flag_ = true;
    cv_.notify_all();
    threads_.join_all();
}

PeerDirectory::Counts PeerDirectory::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

std::vector<std::size_t> PeerDirectory::next_batch(Clock::time_point now, const std::string& own_id) {
    std::vector<std::size_t> batch;
    std::size_t length = query_url(coordinator_->base_url(), {}, own_id).size();
    // False when the batch is full.
    auto take = [&](std::size_t i) {
        Entry& e = entries_[i];
        // A file more than the address holds ends the batch, unless it is
        // the first: a path that long is asked for alone.
        const std::size_t more = text::percent_encode(files_[i]).size() + (batch.empty() ? 0 : 1);
        if (!batch.empty() && (length + more > settings_.max_url_bytes || batch.size() >= most_files_)) return false;
        length += more;
        e.asking = true;
        batch.push_back(i);
        return true;
    };
    // Files a chunk is waiting for come first, wherever they lie: the window
    // may have moved past them before they were asked for.
    while (!wanted_.empty()) {
        const std::size_t i = wanted_.back();
        if (entries_[i].asking || !entries_[i].wanted) {
            wanted_.pop_back();
            continue;
        }
        if (!take(i)) return batch;
        wanted_.pop_back();
    }
    const std::size_t end = std::min(files_.size(), position_ + settings_.files_ahead);
    for (std::size_t i = position_; i < end; ++i) {
        const Entry& e = entries_[i];
        if (e.asking || (e.at != Clock::time_point{} && now - e.at < settings_.refresh_after)) continue;
        if (!take(i)) break;
    }
    return batch;
}

std::optional<PeerDirectory::Clock::time_point> PeerDirectory::next_due() const {
    std::optional<Clock::time_point> due;
    const std::size_t end = std::min(files_.size(), position_ + settings_.files_ahead);
    for (std::size_t i = position_; i < end; ++i) {
        const Entry& e = entries_[i];
        if (e.asking || e.at == Clock::time_point{}) continue;
        const auto at = e.at + settings_.refresh_after;
        if (!due || at < *due) due = at;
    }
    return due;
}

void PeerDirectory::ask_loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        const auto now = Clock::now();
        if (now < paused_until_) {
            cv_.wait_until(lock, paused_until_, [&] { return stopping_; });
            continue;
        }
        // The own id is read for every query (its lock is taken alone).
        lock.unlock();
        const auto own = own_->get();
        lock.lock();
        if (stopping_) break;
        std::vector<std::size_t> batch;
        if (own) batch = next_batch(now, *own);
        if (batch.empty()) {
            auto until = now + kIdleLook;
            if (auto due = next_due(); due && own) until = std::min(until, *due);
            cv_.wait_until(lock, until);
            continue;
        }
        std::vector<std::string> names;
        names.reserve(batch.size());
        for (auto i : batch) names.push_back(files_[i]);
        ++counts_.queries;
        lock.unlock();
        // The run's end gives up a query under way.
        auto outcome = coordinator_->query(names, *own, [this] { return stopping_flag_.load(); });
        auto& reply = outcome.peers;
        // The reply's peers once, without the lists of files they hold; each
        // file keeps the indexes of its holders.
        std::shared_ptr<std::vector<PeerQueryResult>> table;
        std::vector<std::vector<std::uint32_t>> holders(batch.size());
        if (reply) {
            table = std::make_shared<std::vector<PeerQueryResult>>();
            std::unordered_map<std::string, std::size_t> slot;
            for (std::size_t b = 0; b < names.size(); ++b) slot.emplace(names[b], b);
            for (auto& peer : *reply) {
                if (peer.peer_id == *own) continue;
                const auto at = static_cast<std::uint32_t>(table->size());
                // A peer that names none of its files holds all it was asked about.
                if (peer.files.empty()) {
                    for (auto& h : holders) h.push_back(at);
                } else {
                    for (const auto& f : peer.files)
                        if (auto it = slot.find(f); it != slot.end()) holders[it->second].push_back(at);
                }
                peer.files.clear();
                table->push_back(std::move(peer));
            }
        }
        lock.lock();
        const auto answered = Clock::now();
        // An answer larger than a query's may be (a flood of registrations
        // listed for every file) is no failure of the coordinator's: the
        // same files are asked for again at once, fewer at a time, halving
        // down to one, and the run keeps the smaller batches. A lone file's
        // answer that is still too large counts as one that lists nobody:
        // that file goes to the download host, and is asked about again
        // when its answer would be refreshed.
        const bool split = outcome.too_large && batch.size() > 1;
        const bool unusable = outcome.too_large && !split;
        if (split) {
            most_files_ = std::min(most_files_, batch.size() / 2);
            log::debug(kTarget, "The coordinator's answer about {} files was too large; asking about {} at a time",
                       batch.size(), most_files_);
        } else if (unusable) {
            log::debug(kTarget, "The coordinator's answer about {} was too large; its peers are not used", names[0]);
            table = std::make_shared<std::vector<PeerQueryResult>>();
        }
        for (std::size_t b = 0; b < batch.size(); ++b) {
            Entry& e = entries_[batch[b]];
            e.asking = false;
            if (split) {
                // A chunk waiting for this file's first answer goes on
                // waiting, for the smaller query that holds it.
                if (e.wanted) wanted_.push_back(batch[b]);
                continue;
            }
            e.wanted = false;
            if (!reply && !unusable) continue;
            e.table = table;
            e.holders = std::move(holders[b]);
            e.at = answered;
        }
        if (split) {
            cv_.notify_all();
            continue;
        }
        answered_once_ = true;
        waiting_over_ = true;
        if (reply || unusable) {
            retry_.reset();
        } else {
            const auto pause = retry_.next();
            paused_until_ = answered + pause;
            log::debug(kTarget, "Coordinator query failed: {}", reply.error());
            log::debug(kTarget, "Asking the coordinator again in {} ms", pause.count());
        }
        cv_.notify_all();
    }
}

std::optional<std::vector<PeerQueryResult>> PeerDirectory::peers_for(const std::string& file,
                                                                      std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    ++counts_.lookups;
    auto [it, added] = index_.emplace(file, files_.size());
    if (added) {
        files_.push_back(file);
        entries_.emplace_back();
    }
    const std::size_t i = it->second;
    const auto now = Clock::now();
    const Entry& asked = entries_[i];
    const bool due = !asked.asking && (asked.at == Clock::time_point{} || now - asked.at >= settings_.refresh_after);
    // The furthest file asked about leads the way; one behind it that needs
    // an answer still gets one.
    if (i > position_ || (due && i < position_)) {
        position_ = i;
        cv_.notify_all();
    }
    auto answered_within = [&](std::chrono::milliseconds age) {
        const Entry& e = entries_[i];
        return e.at != Clock::time_point{} && Clock::now() - e.at < age;
    };
    auto fresh = [&] { return answered_within(settings_.fresh_for); };
    // Only the run's first chunks wait, for its first answer, and only until
    // one such wait has run out; afterwards the answers come ahead of the
    // chunks, or the chunks go without.
    if (!fresh() && !waiting_over_ && wait.count() > 0) {
        ++counts_.waited;
        // Its file is asked for next, and the wait ends with the query that
        // holds it, not with one that was already under way for others.
        if (!entries_[i].asking && !entries_[i].wanted) {
            entries_[i].wanted = true;
            wanted_.push_back(i);
            cv_.notify_all();
        }
        const bool came = cv_.wait_for(lock, wait, [&] {
            const Entry& e = entries_[i];
            return stopping_ || fresh() || (answered_once_ && !e.asking && !e.wanted);
        });
        if (!came) waiting_over_ = true;
    }
    if (!answered_within(settings_.usable_for)) {
        ++counts_.without_answer;
        return std::nullopt;
    }
    const Entry& e = entries_[i];
    std::vector<PeerQueryResult> out;
    out.reserve(e.holders.size());
    for (auto h : e.holders) out.push_back((*e.table)[h]);
    return out;
}

bool PeerDirectory::lists(const std::string& file, const std::string& peer_id, const std::string& ip) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(file);
    if (it == index_.end()) return false;
    const Entry& e = entries_[it->second];
    if (e.at == Clock::time_point{} || Clock::now() - e.at >= settings_.fresh_for || !e.table) return false;
    for (auto h : e.holders) {
        const auto& p = (*e.table)[h];
        if (p.peer_id == peer_id && p.ip == ip) return true;
    }
    return false;
}

}  // namespace cvx::p2p
