// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/control.h"

#include <json-c/json.h>
#include <strings.h>

#include <algorithm>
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

namespace {

constexpr int seconds_per_minute = 60;

struct JsonPutter {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPutter>;

std::string text_of(json_object* answer) {
  const char* text = json_object_to_json_string_ext(answer, JSON_C_TO_STRING_PLAIN);
  return text ? text : "{\"ok\": false, \"error\": \"no memory for the answer\"}";
}

json_object* put(json_object* object, const char* key, json_object* value) {
  json_object_object_add(object, key, value);
  return object;
}

json_object* string_of(const std::string& text) {
  return json_object_new_string(text.c_str());
}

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

TrustedMacs macs_of(const std::vector<TrustedEntry>& trusted) {
  TrustedMacs macs;
  for (const TrustedEntry& entry : trusted) {
    std::optional<std::string> mac = leading_mac(entry.id.c_str());
    if (mac && macs.set.insert(ascii_lower(*mac)).second)
      macs.in_order.push_back(ascii_lower(*mac));
  }
  return macs;
}

std::string profile_of(const std::string& mac) {
  std::string id;
  DocumentLease document;
  lookup_time_left(document.get(), document.index(), mac.c_str(), &id);
  return id;
}

json_object* admitted_entry(const std::string& mac, const std::string& ip,
                            const std::string& profile, const char* how,
                            std::optional<time_t> expires, time_t now) {
  json_object* o = json_object_new_object();
  put(o, "mac", string_of(mac));
  put(o, "ip", string_of(ip));
  put(o, "profile", string_of(profile));
  put(o, "how", json_object_new_string(how));
  put(o, "expires", time_or_null(expires));
  put(o, "seconds_left",
      time_or_null(expires ? std::optional<time_t>(std::max<time_t>(0, *expires - now))
                           : std::nullopt));
  return o;
}

json_object* firewall_state() {
  json_object* firewall = json_object_new_object();
  json_object* v4 = json_object_new_object();
  put(v4, "state", json_object_new_string("in place"));
  json_object* v6 = json_object_new_object();
  put(v6, "state", json_object_new_string(ipv6_controlled() ? "in place" : "not controlled"));
  if (!ipv6_controlled()) put(v6, "reason", string_of(ipv6_state()));
  put(firewall, "ipv4", v4);
  put(firewall, "ipv6", v6);
  put(firewall, "heals", json_object_new_int(heal_count));
  return firewall;
}

json_object* profile_file_state() {
  json_object* file = json_object_new_object();
  put(file, "path", string_of(settings.profile_path ? *settings.profile_path : ""));
  DocumentLease document;
  put(file, "state", json_object_new_string(document.problem().empty() ? "loaded" : "broken"));
  if (!document.problem().empty()) put(file, "error", string_of(document.problem()));
  put(file, "loaded", document.get() ? json_object_new_int64(document.loaded_at()) : nullptr);
  return file;
}

std::string status(time_t now) {
  Json answer = ok_answer();
  json_object* s = json_object_new_object();
  put(answer.get(), "status", s);
  put(s, "policy", json_object_new_string(policy_allow == 1 ? "allow" : "refuse"));
  put(s, "now", json_object_new_int64(static_cast<int64_t>(now)));

  json_object* admitted = json_object_new_array();
  json_object* trusted = json_object_new_array();
  json_object* paused = json_object_new_array();
  {
    for (const AccessEntry& e : access_list)
      json_object_array_add(
          admitted,
          admitted_entry(ascii_lower(e.mac), e.ip, e.profile,
                         e.how == Admission::manual ? "manual" : "time block", e.expires, now));
    for (const TrustedEntry& t : trusted_in_force) {
      std::optional<std::string> mac = leading_mac(t.id.c_str());
      if (!mac) continue;
      json_object_array_add(trusted, string_of(ascii_lower(*mac)));
      if (!paused_at(*mac, now))
        json_object_array_add(
            admitted, admitted_entry(ascii_lower(*mac), "", t.id, "trusted", std::nullopt, now));
    }
    for (const auto& [mac, ip] : policy_admitted)
      json_object_array_add(admitted,
                            admitted_entry(ascii_lower(mac), ip, "", "policy", std::nullopt, now));
    for (const auto& [mac, until] : pauses) {
      if (now >= until) continue;
      json_object* p = json_object_new_object();
      put(p, "mac", string_of(mac));
      put(p, "until", json_object_new_int64(static_cast<int64_t>(until)));
      json_object_array_add(paused, p);
    }
  }
  put(s, "admitted", admitted);
  put(s, "trusted", trusted);
  put(s, "paused", paused);

  put(s, "firewall", firewall_state());
  put(s, "profile_file", profile_file_state());
  return text_of(answer.get());
}

std::string allow(const std::string& mac, int minutes, time_t now) {
  std::string profile = profile_of(mac);
  AccessEntry* entry = access_list_find(mac);
  time_t from = entry ? std::max(now, entry->expires) : now;
  time_t expires = from + static_cast<time_t>(minutes) * seconds_per_minute;
  if (entry) {
    entry->expires = expires;
    entry->how = Admission::manual;
  } else {
    access_list_add(mac, expires);
    entry = access_list_find(mac);
    if (entry) {
      entry->how = Admission::manual;
      entry->profile = profile;
    }
    set_device_mark("-A", mac.c_str(), 0);
  }
  // More time ends a pause; a trusted device gets its own rule back with it.
  bool was_paused = paused_at(mac, now);
  pauses.erase(mac);
  if (was_paused && policy_allow == 0 && is_trusted_in_force(mac))
    set_device_mark("-A", mac.c_str(), 1);
  log_message(6, "Allow %s for %d more minute%s, until %ld\n", mac.c_str(), minutes,
              minutes == 1 ? "" : "s", static_cast<long>(expires));
  Json answer = ok_answer();
  put(answer.get(), "mac", string_of(mac));
  put(answer.get(), "expires", json_object_new_int64(static_cast<int64_t>(expires)));
  return text_of(answer.get());
}

std::string block(const std::string& mac, int minutes, time_t now) {
  time_t until = now + static_cast<time_t>(minutes) * seconds_per_minute;
  auto listed = std::remove_if(access_list.begin(), access_list.end(), [&](const AccessEntry& e) {
    return strcasecmp(e.mac.c_str(), mac.c_str()) == 0;
  });
  access_list.erase(listed, access_list.end());
  for (auto it = policy_admitted.begin(); it != policy_admitted.end();)
    it =
        strcasecmp(it->first.c_str(), mac.c_str()) == 0 ? policy_admitted.erase(it) : std::next(it);
  int removed = remove_device_marks(mac);
  pauses[mac] = until;
  log_message(6, "Pause %s for %d minutes, until %ld (%d rules removed)\n", mac.c_str(), minutes,
              static_cast<long>(until), removed);
  Json answer = ok_answer();
  put(answer.get(), "mac", string_of(mac));
  put(answer.get(), "until", json_object_new_int64(static_cast<int64_t>(until)));
  return text_of(answer.get());
}

std::string reload(time_t now) {
  int allow_now;
  std::vector<TrustedEntry> trusted;
  {
    DocumentLease document;
    if (!document.problem().empty())
      return control_error_answer("the profile file is refused, nothing changed: " +
                                  document.problem());
    allow_now = read_policy(document.get());
    if (allow_now == 0) trusted = collect_trusted(document.get());
  }
  TrustedMacs before = macs_of(trusted_in_force), after = macs_of(trusted);
  json_object* granted = json_object_new_array();
  json_object* removed = json_object_new_array();
  // Every rule change of the reload in one batch per family, in the order of the steps below:
  // a file that adds thousands of trusted devices costs one restore, not a process per rule.
  std::vector<MarkChange> changes;
  for (const std::string& mac : before.in_order) {
    if (after.has(mac)) continue;
    if (!paused_at(mac, now)) changes.push_back({"-D", mac, 1});
    json_object_array_add(removed, string_of(mac));
  }
  for (const std::string& mac : after.in_order) {
    if (before.has(mac)) continue;
    log_message(6, "Grant unlimited access to %s.\n", mac.c_str());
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
  }
  // Queued: the portal goes on meanwhile, and the answer leaves once the rules are in place.
  queue_mark_changes(changes);
  trusted_in_force = trusted;
  policy_allow = allow_now;
  log_message(6, "Reloaded the profile file: policy %s, %zu trusted\n",
              allow_now ? "allow" : "refuse", trusted.size());
  Json answer = ok_answer();
  put(answer.get(), "policy", json_object_new_string(allow_now ? "allow" : "refuse"));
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

std::string serve_control_request(const ControlRequest& request, time_t now) {
  switch (request.command) {
    case ControlCommand::status: return status(now);
    case ControlCommand::allow: return allow(request.mac, request.minutes, now);
    case ControlCommand::block: return block(request.mac, request.minutes, now);
    case ControlCommand::reload: return reload(now);
  }
  return control_error_answer("unknown request");
}
