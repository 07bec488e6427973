// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/firewall_watch.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/settings.h"
#include "daemon/ticker.h"
#include "firewall/backend.h"
#include "firewall/chains.h"
#include "firewall/nft_notices.h"
#include "firewall/runner.h"
#include "firewall/table_digest.h"

namespace {

using std::chrono::milliseconds;

// The safety net: notices and digests tell of every change, so this only catches what they
// cannot (a notice the kernel never sent); a minute keeps its listings to 60 checks an hour.
constexpr std::chrono::seconds safety_interval{60};
// nf_tables: a transaction's notices come in one go, but a script's separate iptables runs
// commit some 12 to 25 ms apart here (each loads the ruleset first); waiting for a pause this
// long gives a short script one check, and the cap starts the check within 80 ms, so that the
// damage is found within a tenth of a second.
constexpr milliseconds nft_quiet{30};
constexpr milliseconds nft_longest{80};
// -b nft: the daemon's own table is all it checks, in one listing, and another program's
// change of it is one transaction (`nft -f`, a flush): a short pause puts it back within some
// 10 ms, well inside the 50 ms that a refused device may see the router's rules alone.
constexpr milliseconds own_table_quiet{3};
constexpr milliseconds own_table_longest{10};
// legacy: four looks a second at the tables' headers (a microsecond a table) see a rule added
// or deleted within a quarter of a second; the whole entries, which cost some hundred
// microseconds a look (the kernel gathers every counter from every processor), are read every
// two seconds, so that a rule replaced by one of the same size is seen that soon.
constexpr milliseconds legacy_poll{250};
constexpr milliseconds legacy_entries_every{2000};
// The entries grow with the device rules (some fifteen milliseconds a look at ten thousand a
// family): their looks take at most this share of one processor, so that an idle daemon with a
// large household costs little, and such a replacement waits for the next look that much longer.
constexpr double legacy_entries_share = 0.001;
// Once a digest moved, the tables are read again this soon, until they stay still.
constexpr milliseconds legacy_quiet{30};
constexpr milliseconds legacy_longest{100};
// A check whose listings were refused (another program held the xtables lock) saw nothing:
// it runs again this much later, not at once, so that a lock held for long costs a few checks.
constexpr milliseconds refused_check_retry{250};
// A check lists the tables, and a listing first lets every queued command end: while rules are
// queued the check waits this long and looks again, so that the loop never waits for them.
constexpr milliseconds busy_check_retry{20};
// Checks (with their heals) take at most this share of one processor: with ten thousand device
// rules one lists and compares for a tenth of a second, and another program that changes the
// tables without pause must not turn that into the router's whole processor.
constexpr double check_share = 0.05;
// But a check never waits longer than this after the one before: a program that changes the
// tables without pause, harmlessly, must not delay the repair of the damage it or another does
// next by seconds. Checks of up to some 13 ms (a few hundred device rules) keep to the share.
constexpr milliseconds longest_check_wait{250};

const std::vector<const char*> ipv4_tables = {"mangle", "nat", "filter"};
const std::vector<const char*> ipv6_tables = {"mangle", "filter"};

struct Watch {
  bool (*check)() = nullptr;
  Backend backend = Backend::unknown;
  std::unique_ptr<RulesetListener> listener;
  std::unique_ptr<TableDigests> digests;
  std::optional<uint64_t> last_outline, last_digest;
  Clock::time_point next_entries{};
  CheckShare entries_share{legacy_entries_share};
  bool digest_read_failed = false;
  Clock::time_point next_poll{};
  Clock::time_point retry_at = Clock::time_point::max();
  ChangeDebounce debounce{nft_quiet, nft_longest};
  // A check is wanted; it runs once the share allows it.
  bool wanted = false;
  CheckShare share{check_share, longest_check_wait};
};

// Only the main thread's loop uses it, after start-up has set it.
Watch watch;

using Reading = std::optional<uint64_t> (TableDigests::*)(Family, const std::vector<const char*>&);

// One reading over every table the layout uses, in both families.
std::optional<uint64_t> read_tables(Reading reading) {
  std::optional<uint64_t> v4 = (watch.digests.get()->*reading)(Family::ipv4, ipv4_tables);
  std::optional<uint64_t> v6 =
      ipv6_controlled() ? (watch.digests.get()->*reading)(Family::ipv6, ipv6_tables) : uint64_t{0};
  if (!v4 || !v6) return std::nullopt;
  return *v4 ^ (*v6 * 31);
}

// The entries of every table, and when they are read next: at their interval, or later when
// that would take them past their share.
std::optional<uint64_t> read_entries() {
  const Clock::time_point start = Clock::now();
  std::optional<uint64_t> digest = read_tables(&TableDigests::digest);
  watch.entries_share.ran(start, Clock::now());
  watch.next_entries = std::max(start + legacy_entries_every, watch.entries_share.not_before());
  return digest;
}

// A reading that fails counts as a change once, when readings stop working, and once more
// when they work again; not in between, so that a lasting fault does not turn into a check
// every poll.
void poll_digests(Clock::time_point now) {
  std::optional<uint64_t> outline = read_tables(&TableDigests::outline);
  bool outline_moved = outline && outline != watch.last_outline;
  // The entries too when the outline moved, while a burst lasts, and when their turn came.
  bool with_entries =
      outline && (outline_moved || watch.debounce.pending() || now >= watch.next_entries);
  std::optional<uint64_t> digest = watch.last_digest;
  if (with_entries) digest = read_entries();
  if (!outline || !digest) {
    if (!watch.digest_read_failed) {
      log_message(4, "Cannot read the legacy tables for their digest: checking the layout\n");
      watch.debounce.changed(now);
    }
    watch.digest_read_failed = true;
  } else {
    if (watch.digest_read_failed || outline_moved || digest != watch.last_digest)
      watch.debounce.changed(now);
    watch.digest_read_failed = false;
    watch.last_outline = outline;
    watch.last_digest = digest;
  }
  watch.next_poll = now + (watch.debounce.pending() ? legacy_quiet : legacy_poll);
}

void run_check() {
  const Clock::time_point start = Clock::now();
  unsigned long refused = capture_refusals();
  bool healed = watch.check();
  const Clock::time_point end = Clock::now();
  // The share paces looking, never repairing: the next damage after a heal (another program's
  // next rule) must be healed as soon as it is seen, whatever the heal cost.
  if (!healed) watch.share.ran(start, end);
  if (capture_refusals() != refused) watch.retry_at = end + refused_check_retry;
}

// The safety net's turn: a check like any other, so that it too keeps to the share.
void safety_check() {
  watch.wanted = true;
  run_firewall_watch(Clock::now());
}

void start_listening() {
  watch.listener = std::make_unique<RulesetListener>();
  if (watch.listener->fd() >= 0) return;
  log_message(
      3, "Cannot listen for changes of the ruleset (%s): checking the layout every %lld s\n",
      strerror(watch.listener->error()), static_cast<long long>(layout_check_interval.count()));
  watch.listener.reset();
}

void start_polling() {
  watch.digests = std::make_unique<TableDigests>();
  watch.debounce = ChangeDebounce(legacy_quiet, legacy_longest);
  int error = watch.digests->error();
  if (error == 0) {
    watch.last_outline = read_tables(&TableDigests::outline);
    watch.last_digest = read_entries();
    watch.next_poll = Clock::now() + legacy_poll;
    if (watch.last_outline && watch.last_digest) return;
    error = errno;
  }
  log_message(3, "Cannot read the legacy tables (%s): checking the layout every %lld s\n",
              strerror(error), static_cast<long long>(layout_check_interval.count()));
  watch.digests.reset();
}

}  // namespace

void ChangeDebounce::changed(Clock::time_point now) {
  if (!pending_) first_ = now;
  last_ = now;
  pending_ = true;
}

Clock::time_point ChangeDebounce::due() const {
  if (!pending_) return Clock::time_point::max();
  return std::min(last_ + quiet_, first_ + longest_);
}

bool ChangeDebounce::take(Clock::time_point now) {
  if (!pending_ || now < due()) return false;
  pending_ = false;
  return true;
}

void CheckShare::ran(Clock::time_point start, Clock::time_point end) {
  not_before_ = start + std::chrono::duration_cast<Clock::duration>((end - start) / share_);
  if (not_before_ - end > longest_wait_) not_before_ = end + longest_wait_;
}

void watch_firewall(bool (*check)()) {
  watch.check = check;
  bool own_table = settings.backend == FirewallBackend::nft;
  watch.backend = own_table ? Backend::nf_tables : probe_backend();
  if (own_table) watch.debounce = ChangeDebounce(own_table_quiet, own_table_longest);
  if (watch.backend == Backend::nf_tables) start_listening();
  if (watch.backend == Backend::legacy) start_polling();
  bool watching = watch.listener || watch.digests;
  log_message(6, "Firewall backend %s: layout checked %s\n",
              own_table ? "nft (table inet qeld)" : backend_name(watch.backend),
              watch.listener  ? "on every change of the ruleset"
              : watch.digests ? "whenever a digest of the tables changes"
                              : "periodically");
  add_periodic_job(watching ? std::chrono::milliseconds(safety_interval)
                            : std::chrono::milliseconds(layout_check_interval),
                   safety_check);
}

int firewall_watch_fd() {
  return watch.listener ? watch.listener->fd() : -1;
}

void on_firewall_watch_readable(Clock::time_point now) {
  if (!watch.listener) return;
  PendingChanges changes = watch.listener->read_pending();
  if (changes.lost) log_message(7, "Ruleset notices were lost: checking the layout\n");
  if (changes.check_due()) watch.debounce.changed(now);
}

int firewall_watch_timeout(Clock::time_point now) {
  Clock::time_point at = std::min(watch.debounce.due(), watch.retry_at);
  if (watch.digests) at = std::min(at, watch.next_poll);
  // While commands are queued a wanted check waits for retry_at instead (run_firewall_watch).
  if (watch.wanted && queued_commands_idle())
    at = std::min(at, std::max(watch.share.not_before(), now));
  return at == Clock::time_point::max() ? -1 : milliseconds_until(at, now);
}

void run_firewall_watch(Clock::time_point now) {
  if (!watch.check) return;
  if (watch.digests && now >= watch.next_poll) poll_digests(now);
  if (watch.debounce.take(now)) watch.wanted = true;
  if (now >= watch.retry_at) {
    watch.retry_at = Clock::time_point::max();
    watch.wanted = true;
  }
  // Changes seen meanwhile go with the check that waits for its turn.
  if (!watch.wanted || now < watch.share.not_before()) return;
  if (!queued_commands_idle()) {
    watch.retry_at = std::min(watch.retry_at, now + busy_check_retry);
    return;  // still wanted
  }
  watch.wanted = false;
  // The legacy backend: the check's own rebuild moves the digests, and the next poll checks
  // once more, which finds the layout whole.
  run_check();
}
