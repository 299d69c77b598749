# Warnings are set per target, never globally, so that consumers' own flags are left alone.
function(adminkit_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(ADMINKIT_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
