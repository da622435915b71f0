# qnova_bpf_skeletons(<target> SOURCES <x.bpf.c>... [DEPENDS <file>...] OUTPUT_DIR <dir>)
# Compiles each eBPF source for the BPF target (BTF, CO-RE) against a kernel type
# header dumped by bpftool from the running kernel's BTF, and generates one
# skeleton header <x>.skel.h per object in OUTPUT_DIR. <target> builds them all.
# Everything lands in the build tree; sources include shared headers by their
# path from the source root.
include_guard(GLOBAL)

find_program(QNOVA_BPFTOOL bpftool PATHS /usr/sbin /sbin REQUIRED)
find_program(QNOVA_BPF_CLANG NAMES clang clang-14 REQUIRED)

function(qnova_bpf_skeletons target)
    cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;DEPENDS" ${ARGN})
    set(vmlinux ${ARG_OUTPUT_DIR}/vmlinux.h)
    add_custom_command(
        OUTPUT ${vmlinux}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIR}
        COMMAND sh -c "\"$0\" btf dump file /sys/kernel/btf/vmlinux format c > \"$1.tmp\" && mv \"$1.tmp\" \"$1\""
                ${QNOVA_BPFTOOL} ${vmlinux}
        COMMENT "Generating vmlinux.h from the running kernel's BTF"
        VERBATIM)

    set(skeletons)
    foreach(source IN LISTS ARG_SOURCES)
        get_filename_component(source ${source} ABSOLUTE)
        get_filename_component(file ${source} NAME)
        string(REGEX REPLACE "\\.bpf\\.c$" "" stem ${file})
        set(object ${ARG_OUTPUT_DIR}/${stem}.bpf.o)
        set(skeleton ${ARG_OUTPUT_DIR}/${stem}.skel.h)
        add_custom_command(
            OUTPUT ${object}
            COMMAND ${QNOVA_BPF_CLANG} -g -O2 -target bpf -mcpu=v3 -D__TARGET_ARCH_x86
                    -Wall -Werror
                    -I${ARG_OUTPUT_DIR} -I${PROJECT_SOURCE_DIR}
                    -idirafter /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
                    -c ${source} -o ${object}
            DEPENDS ${source} ${vmlinux} ${ARG_DEPENDS}
            COMMENT "Compiling eBPF object ${stem}.bpf.o"
            VERBATIM)
        # The skeleton's type is named after the object file: <stem>_bpf.
        add_custom_command(
            OUTPUT ${skeleton}
            COMMAND sh -c "\"$0\" gen skeleton \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\""
                    ${QNOVA_BPFTOOL} ${object} ${skeleton}
            DEPENDS ${object}
            COMMENT "Generating skeleton ${stem}.skel.h"
            VERBATIM)
        list(APPEND skeletons ${skeleton})
    endforeach()
    add_custom_target(${target} DEPENDS ${skeletons})
endfunction()
