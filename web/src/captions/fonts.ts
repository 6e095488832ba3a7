// The caption faces as page assets (Latin and Latin Extended subsets).
import "@fontsource/anton/400.css";
import "@fontsource/barlow-condensed/900.css";
import "@fontsource/dancing-script/700.css";
import "@fontsource/inter/600.css";
import "@fontsource/inter/800.css";
import "@fontsource/montserrat/900.css";
import "@fontsource/montserrat/900-italic.css";
import "@fontsource/outfit/800.css";
import "@fontsource/outfit/900.css";
import "@fontsource/poppins/900.css";
import "@fontsource/rajdhani/700.css";

export { loadCaptionFonts } from "./presets";
