// The nlohmann-json classes every unit would otherwise generate again:
// declared here as instantiated elsewhere (json_instances.cpp, compiled once
// and linked by every target that uses the precompiled headers). In the
// sanitizer build they were the largest share of most units' object code.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One list for the declarations and the one definition: EXTERN is `extern`
// or nothing, ARGS the template arguments of the JSON type (none for
// nlohmann::json, nlohmann::ordered_map for nlohmann::ordered_json).
#define KELD_JSON_INSTANCES_OF(EXTERN, ARGS)                                                              \
  EXTERN template class nlohmann::basic_json<ARGS>;                                                       \
  EXTERN template class nlohmann::detail::serializer<nlohmann::basic_json<ARGS>>;                         \
  EXTERN template class nlohmann::detail::iter_impl<const nlohmann::basic_json<ARGS>>;                    \
  EXTERN template class nlohmann::detail::parser<nlohmann::basic_json<ARGS>,                              \
                                                 nlohmann::detail::iterator_input_adapter<const char*>>;  \
  EXTERN template class nlohmann::detail::lexer<nlohmann::basic_json<ARGS>,                               \
                                                nlohmann::detail::iterator_input_adapter<const char*>>;   \
  EXTERN template class nlohmann::detail::parser<                                                         \
      nlohmann::basic_json<ARGS>, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  EXTERN template class nlohmann::detail::lexer<                                                          \
      nlohmann::basic_json<ARGS>, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  EXTERN template class nlohmann::detail::parser<nlohmann::basic_json<ARGS>,                              \
                                                 nlohmann::detail::input_stream_adapter>;                 \
  EXTERN template class nlohmann::detail::lexer<nlohmann::basic_json<ARGS>,                               \
                                                nlohmann::detail::input_stream_adapter>;                  \
  EXTERN template class std::vector<nlohmann::basic_json<ARGS>>;

#define KELD_JSON_INSTANCES(EXTERN)   \
  KELD_JSON_INSTANCES_OF(EXTERN, )    \
  KELD_JSON_INSTANCES_OF(EXTERN, nlohmann::ordered_map)

KELD_JSON_INSTANCES(extern)
