/*
 * Gathers hashes with an explicit stack of pointers into the document; the set makes visiting
 * order and repeated hashes irrelevant.
 */
#include "attachments/blob_hashes.h"

#include <vector>

namespace velbrin::attachments {

void collect_blob_hashes(const nlohmann::json& doc, std::set<std::string>& out) {
  std::vector<const nlohmann::json*> todo{&doc};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      if (auto attrs = v->find("attrs"); attrs != v->end() && attrs->is_object()) {
        if (auto h = attrs->find("blob_hash"); h != attrs->end() && h->is_string()) out.insert(h->get<std::string>());
      }
      // Pushes attrs as well, so hashes nested inside it are found too.
      for (const auto& member : *v) todo.push_back(&member);
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.push_back(&e);
    }
  }
}

}  // namespace velbrin::attachments
