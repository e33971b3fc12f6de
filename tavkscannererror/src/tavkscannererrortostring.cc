#include <sstream>

#include "tavkscannererror/to_string.h"

namespace qel {
namespace iface {
namespace tavkscannererror {
namespace {

template <typename T>
void Insert(std::ostringstream& stream, const T& value) {
  stream << value;
}

// By const& like ToString, whose exported instantiations (the module's surface) take every T,
// std::shared_ptr included, that way; nothing here shares ownership.
template <typename T>
void Insert(std::ostringstream& stream, const std::shared_ptr<T>& value) {
  // Only the stored address: the object is not touched and no count changes.
  stream << static_cast<const void*>(value.get());
}

}  // namespace

template <typename T>
std::string ToString(const T& value) {
  std::ostringstream stream;
  Insert(stream, value);
  return stream.str();
}

template TAVKSCANNERERROR_EXPORT std::string ToString<unsigned char>(const unsigned char&);
template TAVKSCANNERERROR_EXPORT std::string ToString<int>(const int&);
template TAVKSCANNERERROR_EXPORT std::string ToString<double>(const double&);
template TAVKSCANNERERROR_EXPORT std::string ToString<std::string>(const std::string&);
template TAVKSCANNERERROR_EXPORT std::string ToString<std::shared_ptr<IServer>>(
    const std::shared_ptr<IServer>&);
template TAVKSCANNERERROR_EXPORT std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);
template TAVKSCANNERERROR_EXPORT std::string ToString<long long>(const long long&);
template TAVKSCANNERERROR_EXPORT std::string ToString<bool>(const bool&);

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel
