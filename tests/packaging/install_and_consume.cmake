# Installs the build tree into a fresh prefix, then builds and runs the consumer against it,
# once found with find_package and once with pkg-config, and runs the installed tool.
# Variables: BUILD_DIR, CONSUMER_DIR, WORK_DIR, GENERATOR, CXX_COMPILER, CONSUMER_CXX_FLAGS.
cmake_minimum_required(VERSION 3.18)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 300)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installation holds exactly the plug-in, its header, the tool and the two package files.
file(GLOB_RECURSE installed RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
list(SORT installed)
set(unexpected ${installed})
list(FILTER unexpected EXCLUDE REGEX
     "^(bin/sns-sms|include/snssms/IAWSsns\\.h|lib[^/]*(/[^/]+)?/(libsnssms\\.so(\\.1(\\.[0-9.]+)?)?|pkgconfig/snssms\\.pc|cmake/snssms/snssms(Config|ConfigVersion|Targets|Targets-[a-z]+)\\.cmake))$")
if(unexpected)
  message(FATAL_ERROR "unexpected files installed: ${unexpected}")
endif()
foreach(pattern bin/sns-sms include/snssms/IAWSsns.h */libsnssms.so.1 */pkgconfig/snssms.pc
                */cmake/snssms/snssmsConfig.cmake)
  file(GLOB_RECURSE found ${prefix}/${pattern})
  if(NOT found)
    message(FATAL_ERROR "not installed: ${pattern}\ninstalled: ${installed}")
  endif()
endforeach()
file(GLOB_RECURSE pc_file ${prefix}/*/snssms.pc)
get_filename_component(pc_dir ${pc_file} DIRECTORY)

foreach(mode cmake pkgconfig)
  set(build ${WORK_DIR}/consumer-${mode})
  set(configure ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCONSUMER_MODE=${mode}
      "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_CXX_FLAGS}")
  if(mode STREQUAL "cmake")
    run(${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH ${configure}
        -DCMAKE_PREFIX_PATH=${prefix})
  else()
    # Only pkg-config knows where the installation is.
    run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} ${configure})
  endif()
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/consumer)
  string(FIND "${run_output}" "unsupportedCall=5 library=${prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "consumer (${mode}) did not use the installed library: ${run_output}")
  endif()
  message(STATUS "consumer (${mode}): ${run_output}")
endforeach()

# The installed tool finds the installed plug-in beside it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=SNSSMS_LIBRARY HOME=${WORK_DIR}
                AWS_ACCESS_KEY_ID=AKIDEXAMPLE AWS_SECRET_ACCESS_KEY=example AWS_REGION=eu-west-1
                ${prefix}/bin/sns-sms send --dry-run --trace --to +15555550100 --message packaged
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
string(FIND "${err}" "plug-in ${prefix}/lib" at)
if(NOT result EQUAL 0 OR NOT out MATCHES "DRY-RUN" OR at EQUAL -1)
  message(FATAL_ERROR "the installed sns-sms did not load the installed plug-in:\n${out}\n${err}")
endif()
message(STATUS "installed tool: ${err}")
