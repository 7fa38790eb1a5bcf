/* A libcurl.so.4 that reports itself as a version older than the launcher
   needs. It has only the version query: an old library's later functions
   are missing too, and the launcher must ask for the version first. */
#include <curl/curl.h>

curl_version_info_data* curl_version_info(CURLversion age) {
    static curl_version_info_data data;
    (void)age;
    data.age = CURLVERSION_FIRST;
    data.version = "7.61.1";
    data.version_num = 0x073d01;
    data.host = "x86_64-pc-linux-gnu";
    return &data;
}
