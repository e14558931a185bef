// The system's own texts, codes and names, each defined once.
#pragma once
#include "cpython/object.hpp"

namespace base {

using cpy::Name;
using cpy::Text;

// Result codes handed back to callers.
inline constexpr long permitted_code = 1;
inline constexpr long not_logged_in_code = -1;
inline constexpr long failure_code = -4;
inline constexpr long not_applicable_code = 2;
inline constexpr long quota_refused = 3;  // first field of a `quota_answer` that does not fit

namespace text {
inline const Text version{"0.0.17"};
inline const Text empty{""};
inline const Text not_login{"Not Login"};
inline const Text blank_product{"商品不得為空白"};
inline const Text no_such_product{"無此商品 "};
inline const Text quota_exceeded{"訂閱數超過上限，剩餘 "};
inline const Text disconnected{"disconnected! trying to reconnect. "};
inline const Text failure_marker{"-4"};  // `failure_marker`
inline const Text no_quota_known{"-1"};
inline const Text quota_fits{"1"};
inline const Text quota_refused_prefix{"3,"};
inline const Text stat{"stat"};
inline const Text dot{"."};
inline const Text colon{":"};
inline const Text bar{"|"};
inline const Text slash{"/"};
inline const Text comma{","};
inline const Text blank{" "};
inline const Text newline{"\n"};
inline const Text https{"https://"};
inline const Text php{".php"};
}  // namespace text

// Module-level names, read from the module namespace at each use.
namespace global {
inline const Name _thread{"_thread"};
inline const Name threading{"threading"};
inline const Name requests{"requests"};
inline const Name Queue{"Queue"};
inline const Name ac{"ac"};
inline const Name channel{"channel"};
inline const Name ip{"ip"};
inline const Name ip_rec{"ip_rec"};
inline const Name ip_bas{"ip_bas"};
inline const Name ip_login_{"ip_login_"};
inline const Name login{"login"};
inline const Name global_user{"global_user"};
inline const Name pwd{"pwd"};
inline const Name mc_status{"mc_status"};
inline const Name account_status{"account_status"};
inline const Name Sorvane_Login{"Sorvane_Login"};
inline const Name IsPermission{"IsPermission"};
inline const Name CheckFull{"CheckFull"};
inline const Name Sorvane{"Sorvane"};
inline const Name Sorvane2{"Sorvane2"};
inline const Name int_{"int"};
}  // namespace global

}  // namespace base
