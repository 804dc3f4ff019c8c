# ZARN_SANITIZE: empty, "address,undefined" or "thread". Applies to every target of the build.
set(ZARN_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(ZARN_SANITIZE)
  add_compile_options(-fsanitize=${ZARN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZARN_SANITIZE})
endif()
