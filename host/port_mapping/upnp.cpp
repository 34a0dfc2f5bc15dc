/*
 * Does the text side of UPnP port mapping without any network access or shared state. The URL from
 * a discovery answer leads to the root description, which yields the service type and its control
 * and description URLs; the service type then goes into the SOAP requests, whose answers are read
 * back by action name. All XML passes through `xml_leaves`, which flattens a document into its
 * childless elements, each tagged with the name and id of its parent. The other readers work on
 * that flat list, and malformed or oversized input comes back as a failure.
 */
#include "host/port_mapping/upnp.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.h"

namespace qs::host::port_mapping {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the argument, so the underlying text has to outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Namespace prefixes are cut off, not resolved: "u:GetExternalIPAddressResponse" and
// "GetExternalIPAddressResponse" count as the same name.
std::string_view local_name(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool starts_with_i(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequal(s.substr(0, prefix.size()), prefix);
}

// Appends `raw` to `out` with the five predefined entities and numeric
// character references (ASCII only) decoded.
Result<void> append_decoded(std::string& out, std::string_view raw) {
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    // Without a further '&', `amp` is npos and `substr` yields the whole remainder, so the loop
    // can end right after.
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp);
    const auto semi = raw.find(';');
    // `semi` is counted from the '&', so a name has at most 9 characters. The limit keeps a stray
    // '&' from pairing with a semicolon far away in the text.
    if (semi == std::string_view::npos || semi > 10) return fail("XML entity without an end");
    const std::string_view name = raw.substr(1, semi - 1);
    if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (name.size() > 1 && name[0] == '#') {
      // "&#x41;" has the name "#x41" and the digits "41" read as hex, which gives 65, 'A'.
      // "&#233;" is refused because 233 is above 0x7F. Comparing `p` with the end refuses trailing
      // characters as in "4z", and empty digits fail in `from_chars`.
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      if (ec != std::errc() || p != digits.data() + digits.size() || v == 0 || v > 0x7F)
        return fail("XML character reference out of range");
      out.push_back(static_cast<char>(v));
    } else {
      return fail(fmt::format("unknown XML entity \"{}\"", name.size() <= 8 ? name : "…"));
    }
    // Decoded characters are not scanned again, so "&amp;lt;" becomes the text "&lt;" and not '<'.
    raw.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace

Result<std::string> ssdp_location(std::string_view answer) {
  if (answer.size() > kSsdpAnswerBuffer) return fail("SSDP answer too long");
  const auto first_end = answer.find("\r\n");
  if (first_end == std::string_view::npos) return fail("SSDP answer without a status line");
  const std::string_view status = answer.substr(0, first_end);
  if (!starts_with_i(status, "HTTP/1.1 200") && !starts_with_i(status, "HTTP/1.0 200"))
    return fail("SSDP answer is not a 200 response");
  std::string_view rest = answer.substr(first_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    // On a last line without CRLF `end` is npos and the line is the whole rest; it is still
    // examined before the loop breaks below.
    const std::string_view line = rest.substr(0, end);
    // An empty line closes the header block, so a LOCATION after it does not count.
    if (line.empty()) break;
    // Splitting at the first colon leaves the colons of the URL itself in the value. The first
    // LOCATION header decides: a bad value fails the answer and no later header is tried.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequal(trim(line.substr(0, colon)), "location")) {
      const std::string_view value = trim(line.substr(colon + 1));
      if (value.empty()) return fail("SSDP answer with an empty LOCATION");
      if (value.size() > kMaxUrl) return fail("SSDP LOCATION longer than a URL may be");
      if (!starts_with_i(value, "http://")) return fail("SSDP LOCATION is not an http URL");
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return fail("SSDP answer without LOCATION");
}

// Keeps a stack of the open elements and collects text in the topmost one. An element that closes
// without having had a child becomes a leaf; attributes are dropped. Leaves come out in document
// order, and `find_wan_service` relies on `parent_id` to tell two elements of the same name apart.
Result<std::vector<XmlLeaf>> xml_leaves(std::string_view doc) {
  if (doc.size() > kMaxXmlDocument) return fail("XML document too large");
  struct Open {
    std::string name;
    std::size_t id;
    bool has_children = false;
    std::string text;
  };
  std::vector<Open> stack;
  std::vector<XmlLeaf> leaves;
  // Ids start at 1 so that a `parent_id` of 0 can mean "no parent", which happens when the root
  // itself is a leaf.
  std::size_t next_id = 1;
  bool seen_root = false;
  std::size_t i = 0;
  while (i < doc.size()) {
    const auto lt = doc.find('<', i);
    const std::string_view text = doc.substr(i, lt == std::string_view::npos ? doc.size() - i : lt - i);
    if (!stack.empty()) {
      auto& top = stack.back();
      // The raw length is checked before decoding. That bounds the result too, since a reference
      // takes at least four characters and yields one.
      if (top.text.size() + text.size() > kMaxXmlText) return fail("XML text too long");
      if (auto r = append_decoded(top.text, text); !r) return unexpected(r.error());
    } else if (!trim(text).empty()) {
      return fail("XML text outside the root element");
    }
    if (lt == std::string_view::npos) break;
    const std::string_view tail = doc.substr(lt);
    // Comments and CDATA also begin with "<!", so they have to be handled before the general "<!"
    // refusal below. The search starts after the four opening characters so that their dashes
    // cannot serve as the end mark.
    if (tail.starts_with("<!--")) {
      const auto end = doc.find("-->", lt + 4);
      if (end == std::string_view::npos) return fail("XML comment without an end");
      i = end + 3;
      continue;
    }
    if (tail.starts_with("<?")) {
      const auto end = doc.find("?>", lt + 2);
      if (end == std::string_view::npos) return fail("XML processing instruction without an end");
      i = end + 2;
      continue;
    }
    if (tail.starts_with("<![CDATA[")) {
      const auto end = doc.find("]]>", lt + 9);
      if (end == std::string_view::npos || stack.empty()) return fail("misplaced XML CDATA");
      const std::string_view data = doc.substr(lt + 9, end - lt - 9);
      if (stack.back().text.size() + data.size() > kMaxXmlText) return fail("XML text too long");
      // CDATA is appended as it stands, because entities have no meaning inside it.
      stack.back().text.append(data);
      i = end + 3;
      continue;
    }
    // Without a DOCTYPE a document cannot define entities of its own, so the fixed set in
    // `append_decoded` is enough.
    if (tail.starts_with("<!")) return fail("XML declarations (DOCTYPE) are not accepted");
    const auto gt = doc.find('>', lt);
    if (gt == std::string_view::npos) return fail("XML tag without an end");
    std::string_view tag = doc.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (tag.starts_with('/')) {
      const std::string_view name = trim(tag.substr(1));
      if (stack.empty() || stack.back().name != local_name(name))
        return fail("XML end tag does not match");
      // Moved out before the pop destroys it; afterwards `stack.back()` is the parent that the
      // leaf refers to.
      Open done = std::move(stack.back());
      stack.pop_back();
      // Elements with children give no leaf, so the text between their children, usually just
      // indentation, is discarded.
      if (!done.has_children) {
        XmlLeaf leaf;
        leaf.name = done.name;
        leaf.parent = stack.empty() ? "" : stack.back().name;
        leaf.parent_id = stack.empty() ? 0 : stack.back().id;
        leaf.text = std::string(trim(done.text));
        leaves.push_back(std::move(leaf));
      }
      continue;
    }
    const bool self_closing = tag.ends_with('/');
    // The slash has to go before the name is cut: "<a/>" arrives here as "a/" and would otherwise
    // be named "a/".
    if (self_closing) tag.remove_suffix(1);
    const auto name_end = std::find_if(tag.begin(), tag.end(), is_blank) - tag.begin();
    const std::string_view qname = tag.substr(0, static_cast<std::size_t>(name_end));
    if (qname.empty()) return fail("XML tag without a name");
    if (stack.empty()) {
      // `seen_root` stays set after the root has closed, so an element that follows on an empty
      // stack is a second root.
      if (seen_root) return fail("XML document with two root elements");
      seen_root = true;
    } else {
      // Set for self-closing children as well; otherwise the parent would later be reported as a
      // leaf itself.
      stack.back().has_children = true;
    }
    if (stack.size() >= kMaxXmlDepth) return fail("XML nested too deeply");
    Open open{std::string(local_name(qname)), next_id++, false, {}};
    if (self_closing) {
      // No end tag will follow, so the leaf is written now and the element never enters the stack.
      leaves.push_back({open.name, stack.empty() ? "" : stack.back().name,
                        stack.empty() ? 0 : stack.back().id, ""});
      continue;
    }
    stack.push_back(std::move(open));
  }
  // Catches elements still open at the end of the input and documents that hold no element at all.
  if (!stack.empty() || !seen_root) return fail("XML document ends early");
  return leaves;
}

// Handles three forms of `ref`: a full http URL, which ignores `base`, a path from the root of the
// host, and a path relative to the directory of `base`.
Result<std::string> resolve_url(std::string_view base, std::string_view ref) {
  if (ref.size() > kMaxUrl || base.size() > kMaxUrl) return fail("URL too long");
  // The scheme is matched in any case and written in lower case, so that
  // every URL handed on starts with "http://".
  if (starts_with_i(ref, "http://")) return fmt::format("http://{}", ref.substr(7));
  if (ref.find("://") != std::string_view::npos) return fail("URL is not an http URL");
  if (!starts_with_i(base, "http://")) return fail("base URL is not an http URL");
  const auto path_start = base.find('/', 7);
  const std::string origin = fmt::format("http://{}", base.substr(7, path_start == std::string_view::npos
                                                                          ? std::string_view::npos
                                                                          : path_start - 7));
  if (ref.starts_with('/')) return fmt::format("{}{}", origin, ref);
  std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
  // Query and fragment go first, since a slash inside them would mislead the `rfind` below. A base
  // path of "/a/b.xml?q=1/2" becomes "/a/b.xml" and then "/a/", so the reference "ctl" ends up at
  // "/a/ctl".
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return fmt::format("{}{}{}", origin, path, ref);
}

Result<WanService> find_wan_service(std::string_view root_description, std::string_view root_url) {
  auto leaves = xml_leaves(root_description);
  if (!leaves) return fail(Error("unreadable root description", leaves.error()));
  // A non-empty URLBase in the description replaces the URL it was fetched from; if there are
  // several, the last one counts.
  std::string base(root_url);
  for (const auto& l : *leaves)
    if (l.name == "URLBase" && !l.text.empty()) base = l.text;
  // The fields of each <service> element, in one pass.
  struct Fields {
    std::string control, scpd;
  };
  // Keyed by the id of the `service` element, which joins a serviceType with the URLs of the same
  // element. Filled in a pass of its own because the URLs may come after the type in the document.
  std::unordered_map<std::size_t, Fields> services;
  for (const auto& l : *leaves) {
    if (l.parent != "service") continue;
    if (l.name == "controlURL") services[l.parent_id].control = l.text;
    if (l.name == "SCPDURL") services[l.parent_id].scpd = l.text;
  }
  // The outer loop runs over the wanted types, so their order in `kWanServiceTypes` decides and
  // not the order in the document: a service of the first type wins even when the router lists it
  // last.
  for (const std::string_view wanted : kWanServiceTypes) {
    for (const auto& l : *leaves) {
      if (l.parent != "service" || l.name != "serviceType" || l.text != wanted) continue;
      const auto found = services.find(l.parent_id);
      if (found == services.end()) continue;
      const auto& [control, scpd] = found->second;
      // A service with a missing or unresolvable URL is passed over instead of failing the search,
      // so that a later one can still be used.
      if (control.empty() || scpd.empty()) continue;
      auto control_abs = resolve_url(base, control);
      auto scpd_abs = resolve_url(base, scpd);
      if (!control_abs || !scpd_abs) continue;
      return WanService{std::string(wanted), std::move(*control_abs), std::move(*scpd_abs)};
    }
  }
  return fail("no WAN connection service in the root description");
}

// Asking for the parent `action` keeps argument names out, since these are also called `name` but
// sit below `argument`.
Result<std::vector<std::string>> service_actions(std::string_view service_description) {
  auto leaves = xml_leaves(service_description);
  if (!leaves) return fail(Error("unreadable service description", leaves.error()));
  std::vector<std::string> actions;
  for (const auto& l : *leaves)
    if (l.parent == "action" && l.name == "name" && !l.text.empty()) actions.push_back(l.text);
  return actions;
}

namespace {
// `args` is inserted as finished XML, so a caller has to escape free text beforehand, as
// `soap_add_port_mapping` does with the description.
std::string envelope(std::string_view service_type, std::string_view action, std::string_view args) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>\r\n",
      action, service_type, args);
}
// The double quotes belong to the value: SOAP 1.1 wants the action URI quoted in its header.
std::string soap_action(std::string_view service_type, std::string_view action) {
  return fmt::format("\"{}#{}\"", service_type, action);
}
}  // namespace

SoapRequest soap_get_external_ip(std::string_view service_type) {
  return {soap_action(service_type, "GetExternalIPAddress"),
          envelope(service_type, "GetExternalIPAddress", "")};
}

SoapRequest soap_add_port_mapping(std::string_view service_type, std::uint16_t external_port,
                                  const transport::IpAddr& internal_client,
                                  std::uint16_t internal_port, std::uint32_t lease_s,
                                  std::string_view description) {
  std::string escaped;
  // Escapes what could be read as markup in element text: "a<b & c" becomes "a&lt;b &amp; c".
  // Quotes may stay because the text does not go into an attribute.
  for (char c : description) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped.push_back(c);
    }
  }
  // The placeholders are filled by position, and the order differs from that of the parameters:
  // the internal port comes before the client address, and the lease comes last. An empty
  // NewRemoteHost stands for any remote host.
  const std::string args = fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
      "<NewProtocol>UDP</NewProtocol><NewInternalPort>{}</NewInternalPort>"
      "<NewInternalClient>{}</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>{}</NewPortMappingDescription>"
      "<NewLeaseDuration>{}</NewLeaseDuration>",
      external_port, internal_port, internal_client.to_string(), escaped, lease_s);
  return {soap_action(service_type, "AddPortMapping"), envelope(service_type, "AddPortMapping", args)};
}

SoapRequest soap_delete_port_mapping(std::string_view service_type, std::uint16_t external_port) {
  // Remote host, external port and protocol together identify a mapping, so the empty host and UDP
  // have to match what `soap_add_port_mapping` sends.
  const std::string args = fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
      "<NewProtocol>UDP</NewProtocol>",
      external_port);
  return {soap_action(service_type, "DeletePortMapping"),
          envelope(service_type, "DeletePortMapping", args)};
}

// A SOAP fault is a successful parse with `ok` false and the error fields filled. The call fails
// only when the XML is unreadable or holds neither a fault nor the response element, for example
// because it answers a different action.
Result<SoapAnswer> parse_soap_answer(std::string_view body, std::string_view action) {
  auto leaves = xml_leaves(body);
  if (!leaves) return fail(Error("unreadable SOAP answer", leaves.error()));
  SoapAnswer out;
  const std::string response = fmt::format("{}Response", action);
  bool fault = false;
  for (auto& l : *leaves) {
    if (l.name == "errorCode" && l.parent == "UPnPError") {
      fault = true;
      int code = 0;
      // The code is kept only if the whole text is a number. Otherwise `error_code` stays empty,
      // but the answer still counts as a fault.
      auto [p, ec] = std::from_chars(l.text.data(), l.text.data() + l.text.size(), code);
      if (ec == std::errc() && p == l.text.data() + l.text.size()) out.error_code = code;
    } else if (l.name == "errorDescription" && l.parent == "UPnPError") {
      fault = true;
      out.error_description = l.text;
    } else if (l.name == "faultstring") {
      fault = true;
      // The UPnP description wins over the general faultstring in either order: it overwrites an
      // earlier one, and a later faultstring only fills an empty field.
      if (out.error_description.empty()) out.error_description = l.text;
    } else if (l.parent == response) {
      out.arguments.push_back(std::move(l));
    } else if (l.name == response) {
      // The response element shows up as a leaf itself only when it has no children, as can happen
      // for AddPortMapping.
      out.ok = true;  // an answer with no out-arguments
    }
  }
  // A fault outweighs arguments found in the same body.
  if (!fault && !out.arguments.empty()) out.ok = true;
  if (!fault && !out.ok) return fail(fmt::format("SOAP answer without {}", response));
  return out;
}

// Takes the first NewExternalIPAddress and only checks that it parses as an address; whether it is
// a public one is not judged here.
Result<transport::IpAddr> external_ip_of(const SoapAnswer& answer) {
  if (!answer.ok) return fail("the gateway answered with an error");
  for (const auto& a : answer.arguments) {
    if (a.name != "NewExternalIPAddress") continue;
    // The longest textual IPv6 address has 45 characters.
    if (a.text.size() > 45) return fail("external address longer than an IP address");
    auto ip = transport::IpAddr::parse(a.text);
    if (!ip) return fail("external address is not an IP address");
    return *ip;
  }
  return fail("answer without NewExternalIPAddress");
}

// A listed code gives a fixed sentence and `detail` is ignored: 718 always yields the conflict
// text. A missing or other code, such as 501, falls through to the general text with `detail`
// attached.
std::string add_port_mapping_error_text(std::optional<int> code, std::string_view detail) {
  if (code) {
    switch (*code) {
      case 605: return "The description was too long for the gateway to handle.";
      case 606: return "The client is not authorized to map this port.";
      case 718: return "The requested mapping conflicts with a mapping assigned to another client.";
      case 724: return "The gateway requires that the requested internal and external ports are the same.";
      case 725: return "The gateway only supports permanent leases (ie. a `lease_duration` of 0),";
      default: break;
    }
  }
  return fmt::format("Request error. {}", detail);
}

}  // namespace qs::host::port_mapping
