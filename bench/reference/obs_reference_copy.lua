-- A source that makes one 1920x1080 texture copy a frame and shows it, as
-- the vemo source does with each frame it receives: the reference
-- bench.hosts.obs_frame_time sets the vemo source against, measured inside the same
-- OBS, at the same point of each frame (video_tick), in OBS's graphics thread.
--
-- A source "vemo_bench_reference_copy": while shown, each frame it copies
-- one of four textures into one of two others, in turn, and draws the one
-- it copied into (as the vemo source receives into the texture not drawn
-- last, and draws it). What the copy costs depends on where its texels are:
--   - the copy's result is drawn, so that its texture is read by OBS's
--     renderer every other frame, as a received frame's is. A copy into a
--     texture nothing reads costs less (on llvmpipe here 1.5 to 1.6 ms, where
--     this one costs 1.8 to 2.1), and no source copies into one;
--   - each of the four textures copied from is filled once and then read
--     every fourth frame, so that it has left the caches by then, as a frame
--     from another program has: one that sat in the cache would cost less
--     than any frame. Filled, because an untouched page reads as the zero
--     page. No redraw is needed for that, so the source adds no drawing of
--     its own beyond what the vemo source draws.
-- It logs the median of the last 60 copies as "vemo bench reference copy:
-- median X ms". On llvmpipe a copy between textures of one format runs in
-- the calling thread, so the time around the call is the copy's.
obs = obslua

local WIDTH, HEIGHT, WINDOW, SOURCES = 1920, 1080, 60, 4

local function median(values)
    local sorted = {}
    for i, v in ipairs(values) do sorted[i] = v end
    table.sort(sorted)
    return sorted[math.floor(#sorted / 2) + 1]
end

local function filled_texture(shade)
    local texture = obs.gs_texture_create(WIDTH, HEIGHT, obs.GS_RGBA_UNORM, 1, nil, obs.GS_RENDER_TARGET)
    local colour = obs.vec4()
    obs.vec4_set(colour, shade, 0.4, 0.6, 1.0)
    local previous = obs.gs_get_render_target()
    obs.gs_set_render_target(texture, nil)
    obs.gs_clear(obs.GS_CLEAR_COLOR, colour, 1.0, 0)
    obs.gs_set_render_target(previous, nil)
    return texture
end

local source = {
    id = "vemo_bench_reference_copy",
    type = obs.OBS_SOURCE_TYPE_INPUT,
    output_flags = bit.bor(obs.OBS_SOURCE_VIDEO, obs.OBS_SOURCE_CUSTOM_DRAW),
}

source.get_name = function() return "vemo bench reference copy" end

source.create = function(settings, self)
    local data = { self = self, times = {}, turn = 1, frames = 0, sources = {}, targets = {} }
    obs.obs_enter_graphics()
    for i = 1, SOURCES do data.sources[i] = filled_texture(i / SOURCES) end
    data.targets = { filled_texture(0.1), filled_texture(0.9) }
    obs.obs_leave_graphics()
    return data
end

source.destroy = function(data)
    obs.obs_enter_graphics()
    for _, texture in ipairs(data.sources) do obs.gs_texture_destroy(texture) end
    for _, texture in ipairs(data.targets) do obs.gs_texture_destroy(texture) end
    obs.obs_leave_graphics()
end

source.video_tick = function(data, seconds)
    if not obs.obs_source_showing(data.self) then return end
    data.frames = data.frames + 1
    obs.obs_enter_graphics()
    local start = obs.os_gettime_ns()
    obs.gs_copy_texture(data.targets[data.turn], data.sources[data.frames % SOURCES + 1])
    local took = obs.os_gettime_ns() - start
    obs.obs_leave_graphics()
    data.shown = data.turn
    data.turn = 3 - data.turn
    table.insert(data.times, took / 1e6)
    if #data.times >= WINDOW then
        obs.script_log(obs.LOG_INFO, string.format("vemo bench reference copy: median %.3f ms", median(data.times)))
        data.times = {}
    end
end

source.video_render = function(data, effect)
    if not data.shown then return end
    local texture = data.targets[data.shown]
    local default = obs.obs_get_base_effect(obs.OBS_EFFECT_DEFAULT)
    obs.gs_effect_set_texture(obs.gs_effect_get_param_by_name(default, "image"), texture)
    while obs.gs_effect_loop(default, "Draw") do
        obs.gs_draw_sprite(texture, 0, 0, 0)
    end
end

source.get_width = function(data) return WIDTH end
source.get_height = function(data) return HEIGHT end

function script_description()
    return "One texture copy a frame, shown and timed: the vemo benchmark's reference."
end

obs.obs_register_source(source)
