// ToString: a value of one of the module's eight exported types as text, for traces.
//
// The value is written once into a fresh std::ostringstream with the standard insertion for
// its type; shared pointers are written as their stored address. Only the eight instantiations
// below exist in the library.
#ifndef TAVKSCANNERERROR_TO_STRING_H_
#define TAVKSCANNERERROR_TO_STRING_H_

#include <memory>
#include <string>

#include "tavkscannererror/export.h"

namespace qel {
namespace iface {
namespace tavkscannererror {

struct IServer;
struct InterfaceBrokers;

template <typename T>
std::string ToString(const T& value);

extern template TAVKSCANNERERROR_EXPORT std::string ToString<unsigned char>(const unsigned char&);
extern template TAVKSCANNERERROR_EXPORT std::string ToString<int>(const int&);
extern template TAVKSCANNERERROR_EXPORT std::string ToString<double>(const double&);
extern template TAVKSCANNERERROR_EXPORT std::string ToString<std::string>(const std::string&);
extern template TAVKSCANNERERROR_EXPORT std::string ToString<std::shared_ptr<IServer>>(
    const std::shared_ptr<IServer>&);
extern template TAVKSCANNERERROR_EXPORT std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);
extern template TAVKSCANNERERROR_EXPORT std::string ToString<long long>(const long long&);
extern template TAVKSCANNERERROR_EXPORT std::string ToString<bool>(const bool&);

}  // namespace tavkscannererror
}  // namespace iface
}  // namespace qel

#endif  // TAVKSCANNERERROR_TO_STRING_H_
