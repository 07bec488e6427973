// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/control.h"

#include <json-c/json.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "policy/access.h"
#include "policy/document.h"
#include "policy/policy.h"
#include "policy/profile.h"
#include "policy/schedule.h"

namespace {

// Answers one control request at a time with a line of JSON. serve_control_request first ends
// whatever timed admissions and pauses are due, then hands the request to the function for its
// command. Status gathers every list into one record per device and only reads; the other commands
// change the admissions, pauses, policy or trusted devices that access.h and policy.h share, and
// add or remove firewall marks to match. Each answer is a json-c tree with a single owner at its
// root, turned into text before that owner lets go.
constexpr int seconds_per_minute = 60;

// Gives up one reference. Only the root of an answer is held in a Json: a child handed to put or
// json_object_array_add belongs to its parent and is released with it.
struct JsonPutter {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPutter>;

// The characters belong to the JSON object, so they are copied into the returned string while the
// object still lives. A null text gives a fixed error answer, which needs no further JSON object.
std::string text_of(json_object* answer) {
  const char* text = json_object_to_json_string_ext(answer, JSON_C_TO_STRING_PLAIN);
  return text ? text : "{\"ok\": false, \"error\": \"no memory for the answer\"}";
}

// Takes over the caller's reference to `value`, which must not be released again. A null pointer
// is stored as JSON null, and the helpers named "or_null" rely on that: the key stays in the
// answer.
json_object* put(json_object* object, const char* key, json_object* value) {
  json_object_object_add(object, key, value);
  return object;
}

json_object* string_of(const std::string& text) {
  return json_object_new_string(text.c_str());
}

// Absence alone gives null; the epoch value 0 is still written as a number.
json_object* time_or_null(std::optional<time_t> t) {
  return t ? json_object_new_int64(static_cast<int64_t>(*t)) : nullptr;
}

Json ok_answer() {
  Json answer(json_object_new_object());
  put(answer.get(), "ok", json_object_new_boolean(1));
  return answer;
}

// The MAC texts of a list of trusted ids, lower case, in the list's order, each once, and the
// same as a set to look them up in; ids without a MAC have no rule anyway.
struct TrustedMacs {
  std::vector<std::string> in_order;
  std::set<std::string> set;
  bool has(const std::string& mac) const { return set.count(mac) != 0; }
};

// The set decides whether a MAC is new, and only then does the vector take it, so two ids that
// differ just in label or letter case give one MAC at the place of the first.
TrustedMacs macs_of(const std::vector<TrustedEntry>& trusted) {
  TrustedMacs macs;
  for (const TrustedEntry& entry : trusted) {
    std::optional<std::string> mac = leading_mac(entry.id.c_str());
    if (mac && macs.set.insert(ascii_lower(*mac)).second)
      macs.in_order.push_back(ascii_lower(*mac));
  }
  return macs;
}

// The lookup is made for the id it writes through its last argument; its result is not used. The
// id stays empty when the lookup sets none, and the lease covers the whole call.
std::string profile_of(const std::string& mac) {
  std::string id;
  DocumentLease document;
  lookup_time_left(document.get(), document.index(), mac.c_str(), &id);
  return id;
}

json_object* text_or_null(const std::optional<std::string>& text) {
  return text ? string_of(*text) : nullptr;
}

json_object* nonempty_or_null(const std::string& text) {
  return text.empty() ? nullptr : string_of(text);
}

const char* word_of(Admission how) {
  return how == Admission::manual ? "manual" : "time_block";
}

// Any value but 1 counts as refusing.
const char* effect_of(int allow) {
  return allow == 1 ? "allow" : "deny";
}

// The local moment of the week of an epoch time; absent when the conversion fails.
std::optional<WeekMoment> moment_of(time_t t) {
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return WeekMoment{local.tm_wday, seconds_of_day(local)};
}

// The label of a profile id: what follows its MAC, leading blanks skipped; empty without one.
std::string label_of(const std::string& id) {
  // With a 17-character MAC followed by two blanks and "tv", the search starts at index 17, stops
  // at 19 and gives "tv". An id that is just a MAC, or a MAC and blanks, gives an empty label.
  if (id.size() <= static_cast<size_t>(mac_text_length)) return "";
  size_t label = id.find_first_not_of(' ', mac_text_length);
  return label == std::string::npos ? "" : id.substr(label);
}

// What the daemon holds for one device, gathered from every list, and what its profile says.
struct DeviceState {
  std::string mac;  // lower case
  std::string ip;
  bool trusted = false, policy = false;  // unlimited ways in force
  std::optional<Admission> listed;       // a manual or time-block admission
  std::optional<time_t> expires;         // of that admission
  std::optional<time_t> paused_until;
  // Kept apart from `week`: a profile without blocks sets this and leaves `week` absent, and such
  // a device is refused even where an admitting policy would let an unknown one in.
  bool has_profile = false;
  std::string label;
  std::optional<WeekSchedule> week;  // the deciding profile's, when it has "tb"
};

// Devices in the order the daemon met them: admissions, trusted, let out by the policy,
// paused; then the other profiles of the document in force, in its order.
class Devices {
 public:
  // Finds or creates the record under the lower-case MAC, so lists that keep different letter
  // cases meet in one device. The reference points into a vector: a later call that adds a device
  // can move it, so finish with one record before asking for the next.
  DeviceState& at(const std::string& mac) {
    std::string key = ascii_lower(mac);
    auto found = where_.find(key);
    if (found != where_.end()) return list_[found->second];
    // The size before the push is the index of the new record: 0 for the first, 1 for the second.
    where_[key] = list_.size();
    list_.push_back(DeviceState{});
    list_.back().mac = key;
    return list_.back();
  }
  bool has(const std::string& mac) const { return where_.count(ascii_lower(mac)) != 0; }
  std::vector<DeviceState>& all() { return list_; }

 private:
  std::vector<DeviceState> list_;
  std::map<std::string, size_t> where_;
};

// The order of the passes is part of the result: it sets the order of the devices, and an address
// from an admission wins over the one the policy remembered.
Devices gather_devices(time_t now) {
  Devices devices;
  for (const AccessEntry& e : access_list) {
    DeviceState& d = devices.at(e.mac);
    // The access list keeps letter case, so two entries can fall on one device here; the later
    // one's kind and expiry then stand, while an empty address does not wipe out a known one.
    d.listed = e.how;
    d.expires = e.expires;
    if (!e.ip.empty()) d.ip = e.ip;
  }
  for (const TrustedEntry& t : trusted_in_force) {
    std::optional<std::string> mac = leading_mac(t.id.c_str());
    if (!mac) continue;
    DeviceState& d = devices.at(*mac);
    // A paused trusted device still gets a record, but "trusted" is not counted as a way in force
    // because its rule is gone for the time of the pause.
    d.trusted = !paused_at(*mac, now);
  }
  for (const auto& [mac, ip] : policy_admitted) {
    DeviceState& d = devices.at(mac);
    d.policy = true;
    if (d.ip.empty()) d.ip = ip;
  }
  for (const auto& [mac, until] : pauses)
    if (now < until) devices.at(mac).paused_until = until;
  DocumentLease document;
  std::optional<WeekMoment> today = moment_of(now);
  int weekday = today ? today->weekday : -1;
  json_object* profiles = nullptr;
  // Without a document or the key, `profiles` stays null, which is not an array, so the loop below
  // is skipped.
  if (document.get()) json_object_object_get_ex(document.get(), "profiles", &profiles);
  if (json_object_is_type(profiles, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(profiles); ++i) {
      std::optional<std::string> id = member_text(json_object_array_get_idx(profiles, i), "id");
      if (!id) break;  // where the lookup's scan ends
      std::optional<std::string> mac = leading_mac(id->c_str());
      if (mac && !devices.has(*mac)) devices.at(*mac);
    }
  }
  // Runs over all records, not just those the profiles added, since an admitted or paused device
  // can have a profile too. The lease must last through this loop because the profile pointers
  // lead into the document.
  for (DeviceState& d : devices.all()) {
    json_object* profile = deciding_profile(document.get(), document.index(), d.mac, weekday);
    if (!profile) continue;
    d.has_profile = true;
    d.label = label_of(member_text(profile, "id").value_or(""));
    d.week = week_of_profile(profile);
  }
  return devices;
}

// When the profile's blocks next admit the device at or after `t`: `t` itself when one covers it.
std::optional<time_t> admitted_from(const WeekSchedule& week, time_t t) {
  // A closed schedule gives the wait until its next opening: with `t` at 10:00 and a block from
  // 14:00, 14400 seconds are added. Absent when the local time cannot be had or no block ever
  // opens.
  std::optional<WeekMoment> at = moment_of(t);
  if (!at) return std::nullopt;
  AccessChange change = next_access_change(week, *at);
  if (change.open) return t;
  if (!change.in_seconds) return std::nullopt;
  return t + static_cast<time_t>(*change.in_seconds);
}

// Settles one access word in a fixed order: a way in force, then a pause, then the blocks, then
// the policy alone. The caller takes over the returned object.
json_object* device_entry(const DeviceState& d, time_t now) {
  json_object* ways = json_object_new_array();
  if (d.listed) json_object_array_add(ways, json_object_new_string(word_of(*d.listed)));
  if (d.trusted) json_object_array_add(ways, json_object_new_string("trusted"));
  if (d.policy) json_object_array_add(ways, json_object_new_string("policy"));
  bool admitted = json_object_array_length(ways) > 0;
  bool unlimited = d.trusted || d.policy;

  const char* access;
  std::optional<time_t> until, from;
  if (admitted) {
    access = "admitted";
    // A trusted or policy rule outlasts the timed admission, so `until` stays null for such a
    // device, though "expires" below still reports the admission's own end.
    if (!unlimited) until = d.expires;
  } else if (d.paused_until) {
    access = "paused";
    time_t end = *d.paused_until;
    bool trusted = policy_allow == 0 && is_trusted_in_force(d.mac);
    // The end of the pause is enough for a trusted device, or for one without a profile under an
    // admitting policy. One with blocks waits for them as well: a pause ending at 12:00 with a
    // block from 14:00 gives 14:00. Otherwise `from` stays null.
    if (trusted || (!d.has_profile && policy_allow == 1))
      from = end;
    else if (d.week)
      from = admitted_from(*d.week, end);
  } else if (d.week) {
    // Its next web request is decided by its blocks.
    std::optional<WeekMoment> at = moment_of(now);
    AccessChange change = at ? next_access_change(*d.week, *at) : AccessChange{};
    access = change.open ? "portal" : "refused";
    // The condition picks the variable that is assigned. With `now` 1000 and 600 seconds to the
    // change, an open schedule gives `until` 1600 and a closed one gives `from` 1600; a schedule
    // without a change leaves both null.
    if (change.in_seconds) (change.open ? until : from) = now + *change.in_seconds;
  } else {
    // A device that reaches this point with a profile has one without blocks, and is refused under
    // either policy.
    access = !d.has_profile && policy_allow == 1 ? "portal" : "refused";
  }

  json_object* o = json_object_new_object();
  put(o, "mac", string_of(d.mac));
  put(o, "label", nonempty_or_null(d.label));
  put(o, "profile",
      d.has_profile ? json_object_new_string(d.week ? "blocks" : "no_blocks") : nullptr);
  put(o, "ip", nonempty_or_null(d.ip));
  put(o, "access", json_object_new_string(access));
  put(o, "admitted", ways);
  put(o, "expires", time_or_null(d.expires));
  // Held at zero because a time-block admission stays listed after its end until a sweep removes
  // it: expiry 900 at `now` 1000 gives 0, not -100.
  put(o, "seconds_left",
      time_or_null(d.expires ? std::optional<time_t>(std::max<time_t>(0, *d.expires - now))
                             : std::nullopt));
  put(o, "paused_until", time_or_null(d.paused_until));
  put(o, "until", time_or_null(until));
  put(o, "from", time_or_null(from));
  return o;
}

json_object* firewall_state() {
  json_object* firewall = json_object_new_object();
  json_object* v4 = json_object_new_object();
  put(v4, "state", json_object_new_string("in_place"));
  put(v4, "reason", nullptr);
  json_object* v6 = json_object_new_object();
  put(v6, "state", json_object_new_string(ipv6_controlled() ? "in_place" : "not_controlled"));
  put(v6, "reason", ipv6_controlled() ? nullptr : string_of(ipv6_state()));
  put(firewall, "ipv4", v4);
  put(firewall, "ipv6", v6);
  put(firewall, "heals", json_object_new_int(heal_count));
  put(firewall, "backend", json_object_new_string(backend_word(settings.backend)));
  return firewall;
}

json_object* profile_file_state() {
  json_object* file = json_object_new_object();
  put(file, "path", settings.profile_path ? string_of(*settings.profile_path) : nullptr);
  DocumentLease document;
  // The state follows the recorded problem and "loaded" follows the document held, so each is
  // reported independently of the other.
  put(file, "state", json_object_new_string(document.problem().empty() ? "loaded" : "broken"));
  put(file, "error", nonempty_or_null(document.problem()));
  put(file, "loaded", document.get() ? json_object_new_int64(document.loaded_at()) : nullptr);
  return file;
}

std::string status(time_t now) {
  Json answer = ok_answer();
  json_object* s = json_object_new_object();
  // The answer owns `s` from here on; the pointer is only borrowed for the puts that follow.
  put(answer.get(), "status", s);
  put(s, "now", json_object_new_int64(static_cast<int64_t>(now)));
  put(s, "policy", text_or_null(policy_text_in_force));
  put(s, "policy_effect", json_object_new_string(effect_of(policy_allow)));

  json_object* devices = json_object_new_array();
  Devices known = gather_devices(now);
  for (const DeviceState& d : known.all()) json_object_array_add(devices, device_entry(d, now));
  put(s, "devices", devices);

  json_object* trusted = json_object_new_array();
  // Paused devices are included here, unlike in the "admitted" ways of the device entries.
  for (const std::string& mac : macs_of(trusted_in_force).in_order)
    json_object_array_add(trusted, string_of(mac));
  put(s, "trusted", trusted);
  json_object* paused = json_object_new_array();
  for (const auto& [mac, until] : pauses) {
    if (now >= until) continue;
    json_object* p = json_object_new_object();
    put(p, "mac", string_of(mac));
    put(p, "until", json_object_new_int64(static_cast<int64_t>(until)));
    json_object_array_add(paused, p);
  }
  put(s, "paused", paused);

  put(s, "firewall", firewall_state());
  put(s, "profile_file", profile_file_state());
  return text_of(answer.get());
}

std::string allow(const std::string& mac, int minutes, time_t now) {
  std::string profile = profile_of(mac);
  const AccessEntry* entry = access_list_find(mac);
  // Time is added to what is left: an entry ending at 1600, given 10 minutes at 1000, ends at
  // 2200. One that ended at 900 and still awaits the sweep counts from 1000 and ends at 1600.
  time_t from = entry ? std::max(now, entry->expires) : now;
  time_t expires = from + static_cast<time_t>(minutes) * seconds_per_minute;
  if (entry) {
    access_list.edit(mac, [&](AccessEntry& e) {
      e.expires = expires;
      // A time-block admission becomes manual, so it ends at its own second through next_timed_end
      // instead of waiting for a sweep. Going through edit keeps the list's record of manual ends
      // in step.
      e.how = Admission::manual;
    });
    refresh_device_expiry(mac);
  } else {
    access_list_add(mac, expires);
    // access_list_add makes a time-block entry without a profile; this second step makes it manual
    // and files its end.
    access_list.edit(mac, [&](AccessEntry& e) {
      e.how = Admission::manual;
      e.profile = profile;
    });
    // The 0 must match the one used when the admission ends, in end_admission and the sweep;
    // trusted and policy rules are added and removed with 1.
    set_device_mark("-A", mac.c_str(), 0);
  }
  // More time ends a pause; a trusted device gets its own rule back with it.
  const char* back = nullptr;
  bool was_paused = end_pause(mac, now, &back);
  pauses.erase(mac);  // one that is over and not yet swept
  log_message(6, "Allow %s for %d more minute%s, until %ld\n", mac.c_str(), minutes,
              minutes == 1 ? "" : "s", static_cast<long>(expires));
  Json answer = ok_answer();
  put(answer.get(), "mac", string_of(mac));
  put(answer.get(), "now", json_object_new_int64(static_cast<int64_t>(now)));
  put(answer.get(), "minutes", json_object_new_int(minutes));
  put(answer.get(), "expires", json_object_new_int64(static_cast<int64_t>(expires)));
  put(answer.get(), "seconds_left", json_object_new_int64(static_cast<int64_t>(expires - now)));
  put(answer.get(), "pause_ended", json_object_new_boolean(was_paused));
  return text_of(answer.get());
}

std::string block(const std::string& mac, int minutes, time_t now) {
  time_t until = now + static_cast<time_t>(minutes) * seconds_per_minute;
  // Filled before anything is removed: afterwards the entry could no longer be found, and the new
  // pause would hide that the device was trusted.
  json_object* ended = json_object_new_array();
  if (const AccessEntry* listed = access_list_find(mac))
    json_object_array_add(ended, json_object_new_string(word_of(listed->how)));
  if (policy_allow == 0 && is_trusted_in_force(mac) && !paused_at(mac, now))
    json_object_array_add(ended, json_object_new_string("trusted"));
  // Letter case is ignored because the list keeps MACs as they were given, and entries differing
  // only in case may stand side by side.
  access_list.remove_if(
      [&](const AccessEntry& e) { return strcasecmp(e.mac.c_str(), mac.c_str()) == 0; });
  for (auto it = policy_admitted.begin(); it != policy_admitted.end();) {
    if (strcasecmp(it->first.c_str(), mac.c_str()) != 0) {
      ++it;
      continue;
    }
    json_object_array_add(ended, json_object_new_string("policy"));
    // Stored under the request's MAC, the same key as the pause, so that back_after_pause finds it
    // and can restore both the rule and the address.
    policy_paused[mac] = it->second;
    it = policy_admitted.erase(it);
  }
  int removed = remove_device_marks(mac);
  // Replaces a pause already running instead of adding to it: with 50 minutes left, a block of 10
  // ends 10 minutes from now.
  pauses[mac] = until;
  log_message(6, "Pause %s for %d minutes, until %ld (%d rules removed)\n", mac.c_str(), minutes,
              static_cast<long>(until), removed);
  Json answer = ok_answer();
  put(answer.get(), "mac", string_of(mac));
  put(answer.get(), "now", json_object_new_int64(static_cast<int64_t>(now)));
  put(answer.get(), "minutes", json_object_new_int(minutes));
  put(answer.get(), "until", json_object_new_int64(static_cast<int64_t>(until)));
  put(answer.get(), "ended", ended);
  return text_of(answer.get());
}

std::string unblock(const std::string& mac, time_t now) {
  const char* back = nullptr;
  // Does the whole change, including queuing the rule. `back` stays null when the device gets no
  // rule back, and the answer then carries null.
  if (!end_pause(mac, now, &back))
    return control_error_answer(mac + " is not paused: nothing to undo");
  Json answer = ok_answer();
  put(answer.get(), "mac", string_of(mac));
  put(answer.get(), "back", back ? json_object_new_string(back) : nullptr);
  return text_of(answer.get());
}

std::string revoke(const std::string& mac, time_t now) {
  std::optional<time_t> expires;
  // Copied now because end_admission deletes the entry that `listed` points to.
  if (const AccessEntry* listed = access_list_find(mac)) expires = listed->expires;
  std::optional<Admission> ended = end_admission(mac);
  if (!ended) {
    std::string why = mac + " has no manual or time-block admission: nothing to revoke";
    // One hint at most is added, the first that fits; a trusted device gets the first one even
    // while it is paused.
    if (policy_allow == 0 && is_trusted_in_force(mac))
      why += " (it is trusted; block pauses it)";
    else if (policy_admitted.count(mac))
      why += " (the admitting policy lets it out; block pauses it)";
    else if (paused_at(mac, now))
      why += " (it is paused; unblock ends the pause)";
    return control_error_answer(why);
  }
  log_message(6, "Revoked the %s admission of %s\n",
              *ended == Admission::manual ? "manual" : "time-block", mac.c_str());
  // Names the ways that stay open after the revoke: a trusted device that also had a manual
  // admission loses the latter and is still let out.
  json_object* still = json_object_new_array();
  if (policy_allow == 0 && is_trusted_in_force(mac) && !paused_at(mac, now))
    json_object_array_add(still, json_object_new_string("trusted"));
  if (policy_admitted.count(mac)) json_object_array_add(still, json_object_new_string("policy"));
  Json answer = ok_answer();
  put(answer.get(), "mac", string_of(mac));
  put(answer.get(), "now", json_object_new_int64(static_cast<int64_t>(now)));
  put(answer.get(), "ended", json_object_new_string(word_of(*ended)));
  put(answer.get(), "expires", time_or_null(expires));
  put(answer.get(), "still", still);
  return text_of(answer.get());
}

// Reads the new policy and trusted list into locals first, so a refused file returns before any
// rule or shared value has changed.
std::string reload(time_t now) {
  int allow_now;
  std::optional<std::string> policy_text;
  std::vector<TrustedEntry> trusted;
  {
    DocumentLease document;
    if (!document.problem().empty())
      return control_error_answer("the profile file is refused, nothing changed: " +
                                  document.problem());
    allow_now = read_policy(document.get());
    policy_text = member_text(document.get(), "policy");
    // Under an admitting policy the list stays empty, so each device trusted until now is reported
    // as removed.
    if (allow_now == 0) trusted = collect_trusted(document.get());
  }
  // Compared by lower-case MAC, so a changed label or letter case alone causes no rule change.
  // With a and b before, and b and c after, a is removed, c is added and b keeps its rule
  // untouched.
  TrustedMacs before = macs_of(trusted_in_force), after = macs_of(trusted);
  json_object* granted = json_object_new_array();
  json_object* removed = json_object_new_array();
  // Every rule change of the reload in one batch per family, in the order of the steps below:
  // a file that adds thousands of trusted devices costs one restore, not a process per rule.
  std::vector<MarkChange> changes;
  for (const std::string& mac : before.in_order) {
    if (after.has(mac)) continue;
    // A paused device lost its rule when it was blocked, so there is none to delete, but it still
    // counts as removed in the answer.
    if (!paused_at(mac, now)) changes.push_back({"-D", mac, 1});
    json_object_array_add(removed, string_of(mac));
  }
  for (const std::string& mac : after.in_order) {
    if (before.has(mac)) continue;
    log_message(6, "Grant unlimited access to %s.\n", mac.c_str());
    // A newly trusted device that is paused gets its rule when the pause ends, since
    // back_after_pause consults the trusted list set below.
    if (!paused_at(mac, now)) changes.push_back({"-A", mac, 1});
    json_object_array_add(granted, string_of(mac));
  }
  // A refusing policy takes back what the admitting one let out; time-limited and manual
  // admissions stay.
  if (allow_now == 0) {
    for (const auto& [mac, ip] : policy_admitted) {
      changes.push_back({"-D", mac, 1});
      json_object_array_add(removed, string_of(ascii_lower(mac)));
    }
    policy_admitted.clear();
    // Without this, a later reload to an admitting policy could hand an old let-out back when its
    // pause ends.
    policy_paused.clear();
  }
  // Queued: the portal goes on meanwhile, and the answer leaves once the rules are in place,
  // all of them: a reload of thousands is not sliced.
  queue_mark_changes(changes);
  settle_mark_changes();
  // These three are replaced together, with no return in between, because checks such as the one
  // in block read the policy and the trusted list as a pair.
  trusted_in_force = trusted;
  policy_allow = allow_now;
  policy_text_in_force = policy_text;
  log_message(6, "Reloaded the profile file: policy %s, %zu trusted\n", effect_of(allow_now),
              trusted.size());
  Json answer = ok_answer();
  put(answer.get(), "policy", text_or_null(policy_text));
  put(answer.get(), "policy_effect", json_object_new_string(effect_of(allow_now)));
  put(answer.get(), "granted", granted);
  put(answer.get(), "removed", removed);
  return text_of(answer.get());
}

}  // namespace

std::string control_error_answer(const std::string& error) {
  Json answer(json_object_new_object());
  put(answer.get(), "ok", json_object_new_boolean(0));
  put(answer.get(), "error", string_of(error));
  return text_of(answer.get());
}

// One `now` serves the whole request, so its times agree with each other. The MAC must come in
// lower case, as it is used unchanged as the key of the pauses.
std::string serve_control_request(const ControlRequest& request, time_t now) {
  // What ended at this very second ends first, so that the answer and the rules agree.
  std::optional<time_t> ending = next_timed_end();
  // An end is the first moment without the admission, hence "<=": one at 1000 is ended by a
  // request at 1000, one at 1001 is not. Time-block admissions are left for the sweep.
  if (ending && *ending <= now) end_timed_admissions(now);
  switch (request.command) {
    case ControlCommand::status: return status(now);
    case ControlCommand::allow: return allow(request.mac, request.minutes, now);
    case ControlCommand::block: return block(request.mac, request.minutes, now);
    case ControlCommand::reload: return reload(now);
    case ControlCommand::unblock: return unblock(request.mac, now);
    case ControlCommand::revoke: return revoke(request.mac, now);
  }
  // Reached by a command value that none of the cases names.
  return control_error_answer("unknown request");
}
