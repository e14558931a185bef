// The system's own texts, codes and names, each defined once.
#pragma once
#include "cpython/object.hpp"

namespace base {

using cpy::Name;

// Result codes handed back to callers.
inline constexpr long permitted_code = 1;
inline constexpr long not_logged_in_code = -1;
inline constexpr long failure_code = -4;
inline constexpr long not_applicable_code = 2;
inline constexpr long quota_refused = 3;  // first field of a `quota_answer` that does not fit

namespace text {
inline const Name version{"0.0.17"};
inline const Name empty{""};
inline const Name not_login{"Not Login"};
inline const Name blank_product{"商品不得為空白"};
inline const Name no_such_product{"無此商品 "};
inline const Name quota_exceeded{"訂閱數超過上限，剩餘 "};
inline const Name disconnected{"disconnected! trying to reconnect. "};
inline const Name failure_marker{"-4"};  // `failure_marker`
inline const Name no_quota_known{"-1"};
inline const Name quota_fits{"1"};
inline const Name quota_refused_prefix{"3,"};
inline const Name stat{"stat"};
inline const Name dot{"."};
inline const Name colon{":"};
inline const Name bar{"|"};
inline const Name slash{"/"};
inline const Name comma{","};
inline const Name blank{" "};
inline const Name newline{"\n"};
inline const Name https{"https://"};
inline const Name php{".php"};
inline const Name server_time{"server_time"};  // the one field value of the server-date query
inline const Name date_format{"%Y%m%d"};       // the server date and the `mydate` field
}  // namespace text

// Permission levels of `recover_some_days_ago`, as the login server answers them.
namespace level {
inline const Name two_days{"2"};
inline const Name five_days{"3"};
}  // namespace level

// Paths on the service's HTTPS servers.
namespace path {
inline const Name get_list{"/api/sorvane/getList_"};
inline const Name get_product{"/api/sorvane/getProduct_"};
inline const Name get_after_hours{"/api/sorvane/getAfterHours_"};
inline const Name get_recovery_last{"/api/sorvane/get_recovery_last_new.php"};
inline const Name get_recovery_b{"/api/sorvane/get_recovery_b_new.php"};
inline const Name get_recovery2d{"/api/sorvane/get_recovery2d_new.php"};
inline const Name get_some_days{"/api/sorvane/get_some_days.php"};
inline const Name get_fix_price{"/api/sorvane/getF09.php"};
inline const Name get_kbar{"/api/sorvane/getKbar.php"};
inline const Name get_OHL{"/api/sorvane/getOHL_"};
inline const Name dunmere_permission{"/api/sorvane/dunmere_permission.php"};
inline const Name get_date{"/api/sorvane/get_date.php"};
}  // namespace path

// Form fields of the HTTPS requests.
namespace field {
inline const Name time_start{"time_start"};
inline const Name time_end{"time_end"};
inline const Name product_type{"product_type"};
inline const Name product{"product"};
inline const Name table{"table"};
inline const Name prod{"prod"};
inline const Name num{"num"};
inline const Name mydate{"mydate"};
inline const Name email{"email"};
inline const Name server_time{"server_time"};
}  // namespace field

// Table codes and special products.
namespace table {
inline const Name I020{"I020"};
inline const Name I080{"I080"};
inline const Name I030{"I030"};
inline const Name I060{"I060"};
inline const Name kbar{"kbar"};
inline const Name F06{"F06"};
inline const Name ohl{"ohl "};
inline const Name taiex_listed{""};  // with "TAIEX": the listed-market index
inline const Name taiex_otc{"2"};    // with "TAIEX": the over-the-counter index
inline const Name TAIEX{"TAIEX"};
inline const Name OrderSum{"OrderSum"};
}  // namespace table

// The `subscription_code` handed to the channel's set_product_info.
namespace subscription {
inline const Name IA2{"IA2"};
inline const Name IA20{"IA20"};
inline const Name IA8{"IA8"};
inline const Name IA80{"IA80"};
inline const Name F06{"F06"};
inline const Name F06A{"F06A"};
inline const Name F03{"F03 "};
inline const Name F04{"F04 "};
inline const Name ohl{"ohl "};
inline const Name i060_suffix{"XX"};
}  // namespace subscription

// What the module uses of the HTTP client's answers.
namespace answer {
inline const Name text{"text"};
inline const Name json{"json"};
inline const Name raise_for_status{"raise_for_status"};
inline const Name iter_content{"iter_content"};
inline const Name chunk_size{"chunk_size"};
inline constexpr long day_chunk_bytes = 8192;  // how much of a day answer is asked for at a time
}  // namespace answer

// Attributes of the subscription objects.
namespace attr {
inline const Name user_permission{"user_permission"};
inline const Name prodid{"prodid"};
inline const Name ptype{"ptype"};
inline const Name table{"table"};
inline const Name tables{"tables"};
inline const Name test_tick{"test_tick"};
inline const Name is_disconnected{"is_disconnected"};
inline const Name all_product_id{"all_product_id"};
inline const Name queue_{"queue_"};
inline const Name queue_other{"queue_other"};
inline const Name call_back_function{"call_back_function"};
inline const Name Sorvane_receive{"_Sorvane__MQ_receive1"};
inline const Name Sorvane2_receive{"_Sorvane2__MQ_receive1"};
inline const Name Sorvane_get_permission{"_Sorvane__get_permission"};
inline const Name Sorvane_get_date{"_Sorvane__get_date"};
inline const Name get_OHL{"get_OHL"};
}  // namespace attr

// Module-level names, read from the module namespace at each use.
namespace global {
inline const Name _thread{"_thread"};
inline const Name threading{"threading"};
inline const Name requests{"requests"};
inline const Name Queue{"Queue"};
inline const Name datetime{"datetime"};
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
inline const Name str{"str"};
}  // namespace global

}  // namespace base
