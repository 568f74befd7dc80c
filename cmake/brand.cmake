# Build-time brand values. The product code picks the brand; the maker
# addresses are placeholders under the reserved ".example" domain and can be
# pointed elsewhere (a test build points the update service at a local fake).
set(LUMERET_PRODUCT_CODE "lumeret" CACHE STRING "Product code: lumeret or zqlumeret")
set(LUMERET_PRODUCT_NAME "Lumeret" CACHE STRING "Product name")
set(LUMERET_BRAND_NAME "Dornawe" CACHE STRING "Maker's brand name")
set(LUMERET_BRAND_TEAM "Dornawe" CACHE STRING "Maker's team name")
set(LUMERET_BRAND_URL "https://www.dornawe.example" CACHE STRING "Maker's website")
set(LUMERET_BRAND_HOST "www.dornawe.example" CACHE STRING "Maker's host name")
set(LUMERET_DEFAULT_LOCALE "en" CACHE STRING "Default language")
set(LUMERET_SECOND_BRAND_URL "https://www.kravix.example" CACHE STRING "Second brand maker's website")
set(LUMERET_SECOND_BRAND_HOST "www.kravix.example" CACHE STRING "Second brand maker's host name")
set(LUMERET_HUB_URL "https://hub.dornawe.example" CACHE STRING "Update service base address (first maker)")
set(LUMERET_SECOND_HUB_URL "https://hub.kravix.example" CACHE STRING "Update service base address (second maker)")
set(LUMERET_FORUM_URL "https://forum.dornawe.example" CACHE STRING "Maker's community forum (first brand)")
set(LUMERET_SECOND_FORUM_GUIDE_URL "https://forum.kravix.example/t/im-notify-setup" CACHE STRING "IM setup guide (second brand)")
set(LUMERET_VERSION "3.61.5")
set(LUMERET_RELEASE_DATE "20261118")
configure_file(${CMAKE_SOURCE_DIR}/cmake/brand_build.h.in ${CMAKE_BINARY_DIR}/generated/brand_build.h @ONLY)
